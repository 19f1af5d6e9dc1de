// A minimal host: loads the framework and runs the commands given as arguments, in order, one
// line of output per command on standard output:
//   pid                  prints "pid:<own pid>"
//   version              prints "version:<GetZeltoCrashReporterVersion() or (null)>"
//   launch               prints "launch:<1|0>" (LaunchCRDaemon)
//   init:<value>:<scale> calls ZeltoCrashReporterInitialize(value, NULL, scale, 0), prints "init"
//   sleep:<ms>           sleeps
//   pause                waits until a signal ends the process
//   exit:<status>        exits at once with that status
// Anything else prints "unknown:<arg>" and exits with status 64.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZeltoCrashReporter.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    if (command == "pid") {
      std::printf("pid:%d\n", static_cast<int>(getpid()));
    } else if (command == "version") {
      const char* version = GetZeltoCrashReporterVersion();
      std::printf("version:%s\n", version ? version : "(null)");
    } else if (command == "launch") {
      std::printf("launch:%d\n", LaunchCRDaemon() ? 1 : 0);
    } else if (command.rfind("init:", 0) == 0) {
      unsigned long long value = 0;
      unsigned scale = 0;
      std::sscanf(command.c_str(), "init:%llu:%u", &value, &scale);
      ZeltoCrashReporterInitialize(value, nullptr, scale, 0);
      std::printf("init\n");
    } else if (command.rfind("sleep:", 0) == 0) {
      usleep(static_cast<useconds_t>(std::atoi(command.c_str() + 6)) * 1000);
    } else if (command == "pause") {
      for (;;) pause();
    } else if (command.rfind("exit:", 0) == 0) {
      std::fflush(stdout);
      _exit(std::atoi(command.c_str() + 5));
    } else {
      std::printf("unknown:%s\n", command.c_str());
      return 64;
    }
  }
  return 0;
}
