// The demo host: loads the framework and drives it through its public interface.
#include <cstdio>

#include "ZeltoCrashReporter.h"

int main() {
  const char* version = GetZeltoCrashReporterVersion();
  std::printf("ZeltoCrashReporter version: %s\n", version ? version : "(unknown)");
  std::printf("LaunchCRDaemon: %s\n", LaunchCRDaemon() ? "launched" : "not launched");
  return 0;
}
