// Placeholder until this subsystem is built.
#include "Preferences.h"

#include "ZeltoCrashReporterFramework/Exports.h"

using platform::plist::Dictionary;
using platform::plist::Value;

std::string GetZCRPlistPath() { return {}; }
Dictionary GetPlist() { return {}; }
std::optional<Value> GetValueFromPlist(const std::string&) { return std::nullopt; }
std::string SerializePlist(const Dictionary& list) { return platform::plist::toXml(Value(list)); }
void SavePlist(const std::optional<std::string>&) {}
std::optional<Dictionary> CopyPreferenceDomain() { return std::nullopt; }
void SetPreferenceDomain(const Dictionary&) {}
std::string ProductKey() { return {}; }
void SeedProductPreference() {}
void SeedNewProductVersion() {}
std::optional<std::string> GetPerUserId() { return std::nullopt; }
int ThrottleBucket(const std::string&) { return -1; }
bool ApplyThrottling() { return false; }
bool IsProductSwitchedOff() { return false; }
bool IsClientDisabledForWorkflow(int32_t, const std::string&) { return false; }
bool IsClientDisabledUsingGlobalOverrideForWorkflow(const std::string&) { return false; }
bool IsClientDisabledUsingPVBLevelOverrideForWorkflow(const std::string&) { return false; }
bool IsClientDisabledByWorkflowOverrides() { return false; }

namespace zcr {
int GetCRReportSendPreference() { return 0; }
bool SetCRReportSendPreference(int) { return false; }
}  // namespace zcr
