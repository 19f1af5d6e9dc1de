/* A host as an application project writes it, in C: initialise with fault capture on, watch
 * SIGTERM, wait to be ended. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <time.h>

#include "ZeltoCrashReporter.h"

int main(void) {
  ZeltoCrashReporterInitialize(ZCR_INITIALIZE_ON, NULL, 1, ZCR_FAULT_CAPTURE_ON);
  SetCRDialogOptions(ZCR_DIALOG_COMMENT_FIELD | ZCR_DIALOG_EMAIL_FIELD);
  if (!ZeltoCrashReporterEnableSignalHandling(NULL, 1, ZCR_SIGNAL_SIGTERM)) {
    puts("consumer: signal handling is off");
    return 1;
  }
  puts("consumer: ready");
  fflush(stdout);
  const struct timespec tenth = {0, 100000000};
  for (int i = 0; i < 300; ++i) nanosleep(&tenth, NULL);
  return 2;
}
