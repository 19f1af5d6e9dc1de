#include "ZeltoCrashReporterFramework/Initialization.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "ZeltoCrashReporterFramework/FaultFallback.h"
#include "ZeltoCrashReporterFramework/HostDiscovery.h"
#include "ZeltoCrashReporterFramework/PreferenceFetch.h"
#include "ZeltoCrashReporterFramework/Preferences.h"
#include "ZeltoCrashReporterFramework/ThreadStart.h"
#include "logging/CRLogger.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Files.h"
#include "platform/storage/HostSettings.h"
#include "platform/system/DynamicLibrary.h"

namespace {

using InitCrashpadFunction = void (*)(const std::string&, const std::string&, const std::string&);
using SetStrategyFunction = void (*)(int);
// The capture framework's value for the strategy that runs the host's own fault handler first.
constexpr int kChainAtStart = 1;

// The translation setting exists only where x86-64 code can run translated; on this platform
// it does not, and a missing setting reads as 0.
int procTranslated() { return 0; }

std::string codeTypeText(int translated) {
  if (translated == 1) return "X86-64 (Translated)";
  if (translated == 0) return "X86-64 (Native)";
  return "???";
}

// Runs `work` when it goes out of scope, on every way out of the caller; nothing it throws
// leaves the destructor.
class AtScopeEnd {
 public:
  explicit AtScopeEnd(void (*work)()) : work_(work) {}
  ~AtScopeEnd() {
    try {
      work_();
    } catch (...) {
    }
  }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  void (*work_)();
};

std::string secondsText(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", seconds);
  return buffer;
}

// Says where reports go, or that they stay on this machine; the address itself may carry a
// key, so only its source is named.
void logUploadAddress() {
  const auto chosen =
      platform::resolveOwnSetting(platform::kUploadAddressSetting, kFrameworkBundleIdentifier);
  if (chosen && !chosen->value.empty()) {
    CR_LOG_INFO("Upload address from " + chosen->source);
  } else {
    CR_LOG_ERROR(
        "No upload address (ZCR_UPLOAD_URL, the application's ZCRUploadURL, the framework's "
        "crashReportUploadURI): reports are kept on this machine, not sent");
  }
}

}  // namespace

std::string crashpadDumpFolder() {
  // The names are valid UTF-8, as the report's own name is.
  return platform::expandTilde(UserLibrary + "/Logs/Zelto/CrashPadDumps/" +
                               validUtf8(textOf(sApplicationName)) + "/" +
                               validUtf8(textOf(zeltoProductVersion)) + "/" +
                               validUtf8(textOf(zeltoProductBuild)) + "/" +
                               std::to_string(platform::currentProcessId()));
}

void handOffToCrashpad() {
  const auto framework = platform::Bundle::ownFramework(kFrameworkBundleIdentifier);
  if (!framework) return;
  const auto location =
      framework->pathForResource("CrashvaultClient", "framework", "Versions/A/Frameworks");
  if (!location) return;
  const std::string frameworksFolder = platform::deletingLastPathComponent(*location);
  if (frameworksFolder.empty()) return;
  const std::string bundleFolder = platform::deletingLastPathComponent(frameworksFolder);
  if (bundleFolder.empty()) return;

  const auto crashvault =
      platform::Bundle::atPath(frameworksFolder + "/CrashvaultClient.framework");
  if (!crashvault) return;
  const auto executable = crashvault->executablePath();
  if (!executable) return;
  auto* initCrashpad =
      reinterpret_cast<InitCrashpadFunction>(platform::loadFunction(*executable, "InitCrashpad"));
  if (!initCrashpad) return;

  const std::string handlerPath = bundleFolder + "/CrashHandler";
  const std::string dumpFolder = crashpadDumpFolder();
  (void)platform::createDirectories(dumpFolder);  // the capture copes with a missing folder
  const auto host = platform::Bundle::main();
  const platform::Bundle* hostBundle = host ? &*host : nullptr;
  // A host that recovers from some faults in its own handler has that handler run first.
  const auto strategy =
      platform::resolveSetting(platform::kFaultHandlerStrategySetting, hostBundle, &*framework);
  if (strategy && strategy->value == "chain-at-start") {
    CR_LOG_INFO("Fault handler strategy chain-at-start, from " + strategy->source);
    if (auto* choose = reinterpret_cast<SetStrategyFunction>(
            platform::loadFunction(*executable, "CrashvaultClientSetFaultHandlerStrategy")))
      choose(kChainAtStart);
  }
  // The capture keeps the address for a later uploader; the crash reporter resolves it afresh.
  const auto upload =
      platform::resolveSetting(platform::kUploadAddressSetting, hostBundle, &*framework);
  initCrashpad(dumpFolder, upload ? upload->value : std::string(), handlerPath);
  // Where CrashHandler cannot write a fault's report the library writes it itself.
  startFaultFallback(*executable, dumpFolder, bundleFolder);
  // Threads the host starts from now on get the framework's alternate signal stack.
  zcr::setThreadStartHook(reinterpret_cast<zcr::ThreadStartHook>(
      platform::loadFunction(*executable, "CrashvaultClientPrepareThread")));
}

namespace zcr {

void ZeltoCrashReporterInitialize(uint64_t value, const char* defaultMessage,
                                  uint32_t scalingFactor, uint32_t crashpadValue) {
  if (value == 2) {
    CR_LOG_INFO("CR Initialization is disabled by the Host app.. Exiting!");
    return;
  }
  const auto start = std::chrono::steady_clock::now();

  CR_LOG_INFO("Process ID: " + std::to_string(platform::currentProcessId()));
  CR_LOG_INFO("Argument list:");
  CR_LOG_INFO("ZeltoCrashReporterValue: " + std::to_string(value));
  if (defaultMessage) CR_LOG_INFO(std::string("Default message: ") + defaultMessage);
  CR_LOG_INFO("Scaling factor: " + std::to_string(scalingFactor));
  CR_LOG_INFO("CrashPad Value: " + std::to_string(crashpadValue));

  const Text message = defaultMessage ? Text(defaultMessage) : Text();
  if (!ValidateRequiredParameters(message)) {
    CR_LOG_ERROR("Validation failed for default message passed by the app");
    return;
  }

  // The list is read once, seeded in memory and saved once; the steps after the seeding read the
  // list as saved instead of the file. The fetch queued in between writes it only after a reply
  // has come over the network, so a fresh read at the throttle would see the same. When the save
  // does not take (a link at the location, say), they read what the file holds.
  platform::plist::Dictionary list;
  {
    const PreferenceListLock lock;
    list = GetPlist();
    SeedProductPreference(list);
    SeedNewProductVersion(list);
    if (!SavePlistChecked(list)) list = GetPlist();
  }
  if (IsClientDisabledByWorkflowOverrides(list)) return;  // the stop has been logged

  CR_LOG_INFO("Fetching product preference in a background thread");
  // Queued now, its thread starts as this call returns (after the daemon's launch, or at the
  // switch's stop): the network library's set-up on that thread would otherwise contend with
  // the launch for the process's memory map, and the host would wait for both.
  const AtScopeEnd fetch(FetchProductPreferencesInBackground);

  if (!ApplyThrottling(list) && IsProductSwitchedOff(list)) return;  // both messages logged

  const char* version = zcr::GetZeltoCrashReporterVersion();
  zeltoCrashReporterVersion = version ? Text(version) : Text();
  CR_LOG_INFO("Zelto Crash reporter version " + textOf(zeltoCrashReporterVersion));

  const std::string launchOrigin = platform::parentProcessId() == 1 ? "1" : "0";
  if (launchOrigin == "1") CR_LOG_INFO("App launched from 'launchd' ");

  const std::string codeType = codeTypeText(procTranslated());
  CR_LOG_INFO("Code Type: " + codeType);

  const std::string crashingModule = LogCrashingModulePreference ? "1" : "0";
  CR_LOG_INFO("Log Crashing Module Preference: " + crashingModule);

  initArray = buildInitArray(value, scalingFactor, launchOrigin, codeType);

  if (crashpadValue == 1) {
    CR_LOG_INFO("Initializing CrashPad");
    handOffToCrashpad();
  } else {
    CR_LOG_ERROR("CrashPad disabled");
  }

  logUploadAddress();
  CR_LOG_INFO("Launching ZeltoCRDaemon");
  (void)initInternal();

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  CR_LOG_INFO("ZeltoCrashReporterInitialize: executionTime : " + secondsText(elapsed.count()) +
              " seconds");
}

}  // namespace zcr
