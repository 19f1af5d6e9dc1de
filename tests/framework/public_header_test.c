/* The public header as a C program meets it: it compiles as C11 with every warning an error, its
 * named constants keep the numbers that stored preferences, the daemon's arguments and earlier
 * hosts use, and the send choice goes through them before and without initialisation. */
#include <stdio.h>

#include "ZeltoCrashReporter.h"

_Static_assert(ZCR_INITIALIZE_ON == 0 && ZCR_INITIALIZE_OFF == 2, "Initialize's value");
_Static_assert(ZCR_FAULT_CAPTURE_OFF == 0 && ZCR_FAULT_CAPTURE_ON == 1, "Initialize's hand-off");
_Static_assert(ZCR_SEND_ASK_EVERY_TIME == 0 && ZCR_SEND_ALWAYS == 1 && ZCR_SEND_NEVER == 2,
               "always_never_send");
_Static_assert(ZCR_DIALOG_COMMENT_FIELD == 1 && ZCR_DIALOG_EMAIL_FIELD == 2, "dialog options");
_Static_assert(ZCR_SIGNAL_SIGINT == 0x1 && ZCR_SIGNAL_SIGTERM == 0x2 &&
                   ZCR_SIGNAL_SIGPIPE == 0x100 && ZCR_SIGNAL_SIGALRM == 0x200 &&
                   ZCR_SIGNAL_SIGXCPU == 0x400 && ZCR_SIGNAL_SIGXFSZ == 0x800 &&
                   ZCR_SIGNAL_SIGVTALRM == 0x1000 && ZCR_SIGNAL_SIGPROF == 0x2000,
               "signal options");
_Static_assert(ZCR_SIGNAL_ALL == (ZCR_SIGNAL_SIGINT | ZCR_SIGNAL_SIGTERM | ZCR_SIGNAL_SIGPIPE |
                                  ZCR_SIGNAL_SIGALRM | ZCR_SIGNAL_SIGXCPU | ZCR_SIGNAL_SIGXFSZ |
                                  ZCR_SIGNAL_SIGVTALRM | ZCR_SIGNAL_SIGPROF),
               "every watched signal");

int main(void) {
  /* A fresh home: nothing stored reads as asking every time. */
  if (GetCRReportSendPreference() != ZCR_SEND_ASK_EVERY_TIME) return 1;
  if (!SetCRReportSendPreference(ZCR_SEND_NEVER)) return 2;
  if (GetCRReportSendPreference() != ZCR_SEND_NEVER) return 3;
  puts("public header: ok");
  return 0;
}
