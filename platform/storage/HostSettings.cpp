/*
 * Looks a setting up source by source, stopping at the first that yields text, and returns that
 * text with a note of its origin; settingFlag is a separate step for callers wanting a yes or no.
 */
#include "platform/storage/HostSettings.h"

#include <cstdlib>

#include "platform/storage/Bundle.h"

namespace platform {

namespace {

// A null bundle, a missing key and an unsupported type all give nothing, so resolveSetting simply
// moves on.
std::optional<std::string> infoText(const Bundle* bundle, const char* key) {
  if (bundle == nullptr) return std::nullopt;
  const plist::Value* value = bundle->objectForInfoDictionaryKey(key);
  if (value == nullptr) return std::nullopt;
  if (const std::string* text = value->string()) return *text;
  if (const bool* flag = value->boolean()) return std::string(*flag ? "true" : "false");
  if (const int64_t* number = value->integer()) return std::to_string(*number);
  // Integers from 2^63 up are held as Unsigned, so 9223372036854775808 needs this branch.
  if (const auto* big = std::get_if<plist::Unsigned>(&value->v)) return std::to_string(big->value);
  return std::nullopt;
}

}  // namespace

std::optional<SettingValue> resolveSetting(const HostSetting& setting, const Bundle* host,
                                           const Bundle* framework) {
  // Copied into the result at once, since a later setenv may invalidate getenv's pointer.
  if (const char* text = std::getenv(setting.environment); text != nullptr && *text != '\0')
    return SettingValue{text, std::string("environment ") + setting.environment};
  if (auto text = infoText(host, setting.hostKey))
    return SettingValue{*text, "the application's Info.plist key " + std::string(setting.hostKey)};
  if (auto text = infoText(framework, setting.frameworkKey))
    return SettingValue{*text,
                        "the framework's Info.plist key " + std::string(setting.frameworkKey)};
  return std::nullopt;
}

std::optional<SettingValue> resolveOwnSetting(const HostSetting& setting,
                                              const std::string& frameworkIdentifier) {
  const auto host = Bundle::main();
  const auto framework = Bundle::ownFramework(frameworkIdentifier);
  // The pointers refer to the two locals, which outlive the call.
  return resolveSetting(setting, host ? &*host : nullptr, framework ? &*framework : nullptr);
}

std::optional<bool> settingFlag(const std::string& text) {
  std::string lower;
  // Folds ASCII only, whatever the locale: "YES" becomes "yes", while " yes" keeps its blank and
  // gives nothing.
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "1" || lower == "true" || lower == "yes") return true;
  if (lower == "0" || lower == "false" || lower == "no") return false;
  return std::nullopt;
}

}  // namespace platform
