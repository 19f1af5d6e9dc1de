// A host as an application project writes it: initialise, watch SIGTERM, wait to be ended.
#include <unistd.h>

#include <cstdio>

#include "ZeltoCrashReporter.h"

int main() {
  ZeltoCrashReporterInitialize(0, nullptr, 1, 0);
  if (!ZeltoCrashReporterEnableSignalHandling(nullptr, 1, 0x2)) {
    std::puts("consumer: signal handling is off");
    return 1;
  }
  std::puts("consumer: ready");
  std::fflush(stdout);
  for (int i = 0; i < 300; ++i) usleep(100000);
  return 2;
}
