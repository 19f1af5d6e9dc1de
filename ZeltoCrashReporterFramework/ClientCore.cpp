// The daemon's argument list, the daemon-running test, the launcher, the load-time setup and the
// version queries.
#include "ZeltoCrashReporterFramework/ClientCore.h"

#include <mutex>
#include <set>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "logging/CRLogger.h"
#include "platform/process/Process.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Plist.h"
#include "platform/system/User.h"

DaemonLaunchPath daemonLaunchPath = DaemonLaunchPath::Task;

namespace {

std::string orEmpty(const Text& value) { return value.value_or(std::string()); }

// A console user name as the load-time setup may use it: nothing when there is none, or when it
// does not fit the 255 bytes the name is kept in.
std::optional<std::string> consoleUser() {
  auto name = platform::consoleUserName();
  if (!name || name->empty() || name->size() > 255) return std::nullopt;
  return name;
}

}  // namespace

std::vector<std::string> buildInitArray(uint64_t value, uint32_t scalingFactor,
                                        const std::string& launchedByLaunchd,
                                        const std::string& codeType) {
  const uint32_t scale = (scalingFactor == 2 || scalingFactor == 3) ? scalingFactor : 1;
  return {
      std::to_string(platform::currentProcessId()),  // 0: host process id
      orEmpty(sApplicationName),
      orEmpty(sApplicationVersion),
      orEmpty(sIconLocation),
      orEmpty(sCrashReporterAppPath),
      std::to_string(static_cast<int64_t>(value)),   // 5: "%ld" of the value
      "",                                            // browserAppName
      "",                                            // browserAppBuild (twice)
      "",
      "",                                            // binaryImageName
      orEmpty(defaultDescription),                   // 10
      orEmpty(zeltoProductVersion),
      orEmpty(zeltoProductBuild),
      orEmpty(starwickProductFamily),
      orEmpty(starwickProductName),
      orEmpty(crashDialogDisplayName),               // 15
      "0",                                           // show only once
      std::to_string(scale),                         // scaling factor
      "1",                                           // show dialog for signals
      "0",                                           // dialog options
      "",                                            // 20: dialog user e-mail
      orEmpty(zeltoCrashReporterVersion),
      launchedByLaunchd,
      "600",                                         // daemon wait time
      disableCrashReporting,
      "",                                            // 25: identity-service user GUID
      codeType,
      LogCrashingModulePreference ? "1" : "0",
      "bidirectional",
      "0",                                           // signal handling enabled
  };
}

Text initArraySlot(std::size_t k) {
  if (!initArray || k == 0 || k > initArray->size()) return std::nullopt;
  return (*initArray)[initArray->size() - k];
}

bool replaceInitArraySlot(std::size_t k, const std::string& text) {
  if (!initArray || k == 0 || k > initArray->size()) return false;
  (*initArray)[initArray->size() - k] = text;
  return true;
}

bool isDaemonRunning() {
  if (daemonTask) return true;
  return runningDaemonInstance && !runningDaemonInstance->isTerminated();
}

bool initInternal() {
  if (!initArray) {
    CR_LOG_ERROR(
        "CRdaemon is being launched before ZeltoCrashreporterInitialize: exiting LaunchCRDaemon "
        "call");
    return false;
  }
  if (daemonTask) {
    daemonTask->terminate();
  } else if (runningDaemonInstance) {
    runningDaemonInstance->terminate();
  }

  // Without a daemon path no launch can even be attempted; the handles stay as they are.
  if (!daemonPath) {
    CR_LOG_ERROR("Exception thrown in launching Cr Daemon");
    return false;
  }
  int error = 0;
  if (daemonLaunchPath == DaemonLaunchPath::Task) {
    CR_LOG_INFO(
        "macOS 10.13 or higher available, will be calling launchedTaskWithExecutableURL to "
        "launch CR daemon");
    daemonTask = platform::Task::launch(*daemonPath, *initArray, error);
  } else {
    CR_LOG_INFO(
        "OS version is less than macOS 10.13, will be calling launchApplicationAtURL to launch "
        "CR daemon");
    runningDaemonInstance = platform::RunningApplication::launch(*daemonPath, *initArray, error);
  }
  if (error == 0) return true;
  runningDaemonInstance.reset();
  daemonTask.reset();
  CR_LOG_ERROR("Error in launching Cr Daemon");
  return false;
}

std::string userLibraryFolder() {
  return UserLibrary.empty() ? std::string("~/Library") : UserLibrary;
}

std::string GetLoggedInUserName() { return consoleUser().value_or("<none>"); }

Text osVersionBuild() { return platform::kernelBuildVersion(); }

Text frameworkBundleVersion() {
  const auto framework = platform::Bundle::ownFramework(kFrameworkBundleIdentifier);
  if (!framework) return std::nullopt;
  const auto path = framework->pathForResource("Info", "plist", "Versions/A/Resources");
  if (!path) return std::nullopt;
  const auto list = platform::plist::readFile(*path);
  if (!list || !list->dictionary()) return std::nullopt;
  const auto found = list->dictionary()->find("CFBundleVersion");
  if (found == list->dictionary()->end() || !found->second.string()) return std::nullopt;
  return *found->second.string();
}

namespace zcr {

void loadTimeSetup() {
  cr_signals.clear();
  cr_signal_set_status.clear();
  runningDaemonInstance.reset();
  publisher_process = PublisherProcess{};
  if (!platform::realUserIsRoot()) {
    CR_LOG_INFO("Root user logged in: false");
    UserLibrary = "~/Library";
    return;
  }
  CR_LOG_INFO("Root user logged in: true");
  // With no one at the console, "~<none>/Library" would name no home folder at all: the root
  // process keeps its own.
  const auto user = consoleUser();
  UserLibrary = user ? "~" + *user + "/Library" : "~/Library";
}

bool LaunchCRDaemon() { return initInternal(); }

const char* GetZeltoCrashReporterVersion() {
  const Text version = frameworkBundleVersion();
  if (!version) return nullptr;
  // Every distinct answer is kept for the life of the process, so the caller may hold on to it.
  static std::mutex keptMutex;
  static auto* kept = new std::set<std::string>();
  std::lock_guard<std::mutex> lock(keptMutex);
  return kept->insert(*version).first->c_str();
}

}  // namespace zcr
