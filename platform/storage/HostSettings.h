// The settings a host application chooses at run time. Each is taken from the first of three
// sources that holds it: the environment (meant for QA and tests), the host application's own
// Info.plist, then the framework's Info.plist (whose values the framework's build writes).
//
// A variable counts when it is set and not empty. An Info.plist key counts when it holds a
// string (an empty one too: a host turns a framework's value off with it), a boolean ("true",
// "false") or an integer (its decimal text); a key of another type is passed over.
#pragma once

#include <optional>
#include <string>

namespace platform {

class Bundle;

struct HostSetting {
  const char* environment;   // the variable
  const char* hostKey;       // the host application's Info.plist key
  const char* frameworkKey;  // the framework's Info.plist key
};

// Where the crash reporter sends reports: a Sentry DSN or an http(s) address.
inline constexpr HostSetting kUploadAddressSetting = {"ZCR_UPLOAD_URL", "ZCRUploadURL",
                                                      "crashReportUploadURI"};
// Whether the termination path writes a minidump beside its report (default: it does).
inline constexpr HostSetting kWriteMinidumpsSetting = {"ZCR_WRITE_MINIDUMPS", "ZCRWriteMinidumps",
                                                       "ZCRWriteMinidumps"};
// How a fault meets the host's own fault handler ("chain-at-start": that handler runs first).
inline constexpr HostSetting kFaultHandlerStrategySetting = {
    "ZCR_FAULT_HANDLER_STRATEGY", "ZCRFaultHandlerStrategy", "ZCRFaultHandlerStrategy"};

struct SettingValue {
  std::string value;
  std::string source;  // where it came from, for the log: "environment ZCR_UPLOAD_URL", ...
};

// The setting from the first source that holds it; `host` and `framework` may be null.
std::optional<SettingValue> resolveSetting(const HostSetting& setting, const Bundle* host,
                                           const Bundle* framework);

// The same for the running program's bundle (Bundle::main) and the framework that holds this
// library (Bundle::ownFramework with `frameworkIdentifier`).
std::optional<SettingValue> resolveOwnSetting(const HostSetting& setting,
                                              const std::string& frameworkIdentifier);

// A setting's text read as a yes or no: 1/0, true/false, yes/no (any case); nothing otherwise.
std::optional<bool> settingFlag(const std::string& text);

}  // namespace platform
