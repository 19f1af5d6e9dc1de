// The process-wide client state: one client per host process, filled by host discovery and the
// initialisation, read by everything else. No lock guards it; the host makes its calls one at a
// time. Nothing here is ever destroyed: background threads (the preference fetch, the signal
// dispatch, the daemon waiters) may still use it while the process runs its exit handlers.
// The values are defined in main.cpp, beside the exported C interface. This is the one header of
// the framework that utilities/source includes: it declares values, no framework function.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utilities/source/Text.h"

namespace platform {
class Task;
class RunningApplication;
}  // namespace platform

extern Text& sApplicationName;
extern Text& sApplicationVersion;
extern Text& zeltoProductVersion;
extern Text& zeltoProductBuild;
extern Text& starwickProductFamily;
extern Text& starwickProductName;
extern Text& crashDialogDisplayName;
extern Text& sIconLocation;
extern Text& sCrashReporterAppPath;
extern Text& defaultDescription;
extern Text& browserAppName;
extern Text& browserAppVersion;
extern Text& browserAppBuild;
extern Text& binaryImageName;
extern Text& daemonPath;
extern Text& zeltoCrashReporterVersion;

extern std::string& disableCrashReporting;  // "0", or "1" once throttled or overridden
extern bool LogCrashingModulePreference;
extern std::string& UserLibrary;            // tilde form: "~/Library" or "~user/Library"

// The daemon's thirty arguments; absent until the first initialisation builds it.
extern std::optional<std::vector<std::string>>& initArray;

extern std::shared_ptr<platform::Task>& daemonTask;
extern std::shared_ptr<platform::RunningApplication>& runningDaemonInstance;

// Signal number text -> name, and signal number text -> "1" (watched) or "0".
extern std::map<std::string, std::string>& cr_signals;
extern std::map<std::string, std::string>& cr_signal_set_status;

// The process that sent the last watched signal.
struct PublisherProcess {
  pid_t pid = 0;
  std::string name = "PID Not Found";
};
extern PublisherProcess& publisher_process;
