// Host and bundle discovery. Information-dictionary values of an unexpected kind count as absent
// (a number where a name is expected, say); bundle versions and product values may be numbers,
// which are taken as their decimal text.
#include "ZeltoCrashReporterFramework/HostDiscovery.h"

#include <charconv>
#include <string_view>

#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/CustomData.h"
#include "logging/CRLogger.h"

using platform::Bundle;
using platform::plist::Value;

namespace {

// The subfolder handed to every sibling lookup, so the crash handler, the crash reporter and
// Logvane must all sit there inside the framework.
constexpr const char* kSiblingFolder = "Versions/A";

// Names are trimmed of white space and newlines.
Text trimmed(const Text& text) { return text ? Text(trimBlanksAndNewlines(*text)) : Text(); }

// Absent and empty text both give 0, so one comparison covers a missing key and a name that was
// only blanks.
std::size_t lengthOf(const Text& text) { return text ? text->size() : 0; }

// A value as text: a string as it is, a number as its decimal text; other kinds give nothing.
Text textValue(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::string* s = value->string()) return *s;
  if (const int64_t* i = value->integer()) return std::to_string(*i);
  if (const auto* u = std::get_if<platform::plist::Unsigned>(&value->v))
    return std::to_string(u->value);
  if (const bool* b = value->boolean()) return std::string(*b ? "1" : "0");
  if (const double* d = value->real()) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, *d);
    return std::string(buffer, result.ptr);
  }
  return std::nullopt;
}

Text stringValue(const Bundle& bundle, const char* key) {
  return bundle.stringForInfoDictionaryKey(key);
}

// Each stop logs its message, then one line that says what was looked for and where.
bool fail(const char* message, const std::string& cause) {
  CR_LOG_ERROR(message);
  CR_LOG_ERROR("ZeltoCrashReporterInitialize: cause: " + cause);
  return false;
}

bool failAndRemoveData(const char* message, const std::string& cause) {
  fail(message, cause);
  removeAdditionalDataFile();
  return false;
}

std::string noInfoOrKey(const Bundle& bundle, const std::string& keys) {
  if (bundle.infoDictionary().empty())
    return "no Info.plist could be read at " + bundle.infoPlistPath();
  return bundle.infoPlistPath() + " has no " + keys;
}

std::string whereSibling(const std::optional<Bundle>& framework, const char* name) {
  if (!framework)
    return std::string(
               "the library lies in no ZeltoCrashReporter.framework whose Info.plist "
               "has CFBundleIdentifier ") +
           kFrameworkBundleIdentifier;
  return "no " + framework->path() + "/" + kSiblingFolder + "/" + name + ".app";
}

std::string noExecutable(const Bundle& bundle) {
  const auto name = bundle.stringForInfoDictionaryKey("CFBundleExecutable");
  if (!name) return noInfoOrKey(bundle, "CFBundleExecutable");
  return "no executable " + bundle.executableFolder() + "/" + *name;
}

// Two outcomes share the empty result, and found tells them apart: false when there is no
// framework or no such app path, true when the path exists but no bundle could be made from it.
// Callers choose their message by it.
std::optional<Bundle> siblingBundle(const std::optional<Bundle>& framework, const char* name,
                                    bool& found) {
  found = false;
  if (!framework) return std::nullopt;
  std::optional<std::string> path = framework->pathForResource(name, "app", kSiblingFolder);
  if (!path) return std::nullopt;
  found = true;
  return Bundle::atPath(*path);
}

}  // namespace

bool ValidateRequiredParametersWithBundles(const std::optional<Bundle>& mainBundle,
                                           const std::optional<Bundle>& framework,
                                           const Text& defaultMessage) {
  if (!mainBundle)
    return fail("ZeltoCrashReporterInitialize: Couldn't get the main bundle",
                "/proc/self/exe cannot be read");
  const Bundle& host = *mainBundle;

  sApplicationName = trimmed(stringValue(host, "CFBundleExecutable"));
  Text displayName = trimmed(stringValue(host, "CFBundleDisplayName"));
  if (lengthOf(displayName) == 0) displayName = trimmed(stringValue(host, "CFBundleName"));
  if (lengthOf(sApplicationName) == 0) sApplicationName = displayName;
  if (lengthOf(sApplicationName) == 0)
    return fail(
        "ZeltoCrashReporterInitialize: Couldn't find executable name. Tried "
        "CFBundleDisplayNameKey, CFBundleNameKey, and CFBundleExecutableKey.",
        noInfoOrKey(host, "CFBundleExecutable, CFBundleDisplayName or CFBundleName text"));

  crashDialogDisplayName = trimmed(stringValue(host, "CrashDialogDisplayName"));
  if (lengthOf(crashDialogDisplayName) == 0)
    crashDialogDisplayName = lengthOf(displayName) > 0 ? displayName : sApplicationName;

  bool daemonFound = false;
  std::optional<Bundle> daemonBundle = siblingBundle(framework, "Zelto Crash Handler", daemonFound);
  if (!daemonFound)
    return fail("ZeltoCrashReporterInitialize: Couldn't find the Zelto Crash Handler.app folder",
                whereSibling(framework, "Zelto Crash Handler"));
  if (!daemonBundle)
    return fail("ZeltoCrashReporterInitialize: Couldn't create the ZeltoCRDaemon.app bundle",
                "Zelto Crash Handler.app is not a folder");
  std::optional<std::string> daemonExecutable = daemonBundle->executablePath();
  if (!daemonExecutable)
    return fail("ZeltoCrashReporterInitialize: Couldn't get the ZeltoCRDaemon.app executable path",
                noExecutable(*daemonBundle));
  daemonPath = *daemonExecutable;

  if (Text version = textValue(host.objectForInfoDictionaryKey("CFBundleVersion"))) {
    sApplicationVersion = version;
  }
  if (!sApplicationVersion)
    return fail(
        "ZeltoCrashReporterInitialize: Couldn't find executable version. Tried "
        "kCFBundleVersionKey and ShortVersionString.",
        noInfoOrKey(host, "CFBundleVersion text or number"));

  Text iconName = stringValue(host, "CFBundleIconFile");
  if (iconName) {
    sIconLocation = host.pathForResource(*iconName, "icns");
    if (!sIconLocation) sIconLocation = host.pathForResource(*iconName);
  }
  if (!sIconLocation || !iconName) {
    Text defaultIcon = stringValue(*daemonBundle, "CFBundleIconFile");
    if (!defaultIcon)
      return fail("ZeltoCrashReporterInitialize: Couldn't get the default icon file name",
                  noInfoOrKey(*daemonBundle,
                              "CFBundleIconFile, and the application names no icon "
                              "that exists"));
    sIconLocation = daemonBundle->pathForResource(*defaultIcon, "icns");
  }

  bool reporterFound = false;
  std::optional<Bundle> reporterBundle =
      siblingBundle(framework, "Zelto Crash Reporter", reporterFound);
  if (!reporterFound)
    return fail("ZeltoCrashReporterInitialize: Couldn't find the Zelto Crash Reporter.app folder",
                whereSibling(framework, "Zelto Crash Reporter"));
  if (!reporterBundle)
    return failAndRemoveData(
        "ZeltoCrashReporterInitialize: Couldn't create the Zelto Crash Reporter.app bundle",
        "Zelto Crash Reporter.app is not a folder");
  std::optional<std::string> reporterExecutable = reporterBundle->executablePath();
  if (!reporterExecutable)
    return failAndRemoveData(
        "ZeltoCrashReporterInitialize: Couldn't get the Zelto Crash Reporter.app executable path",
        noExecutable(*reporterBundle));
  sCrashReporterAppPath = *reporterExecutable;

  defaultDescription = defaultMessage ? *defaultMessage : std::string();
  for (Text* value : {&browserAppName, &browserAppVersion, &browserAppBuild, &binaryImageName})
    if (!*value) *value = std::string();

  zeltoProductVersion = textValue(host.objectForInfoDictionaryKey("Zelto Product Version"));
  if (!zeltoProductVersion)
    zeltoProductVersion = textValue(host.objectForInfoDictionaryKey("CFBundleVersion"));
  zeltoProductBuild = textValue(host.objectForInfoDictionaryKey("Zelto Product Build"));
  if (!zeltoProductBuild)
    zeltoProductBuild = textValue(host.objectForInfoDictionaryKey("CFBundleShortVersionString"));
  starwickProductFamily = textValue(host.objectForInfoDictionaryKey("StarwickProductFamily"));
  if (!starwickProductFamily) starwickProductFamily = std::string();
  starwickProductName = textValue(host.objectForInfoDictionaryKey("StarwickProductName"));
  if (!starwickProductName) starwickProductName = std::string();

  bool logvaneFound = false;
  std::optional<Bundle> logvane = siblingBundle(framework, "Logvane", logvaneFound);
  if (!logvane)
    return failAndRemoveData("LogvaneInitialize: Couldn't find the Logvane.app bundle",
                             whereSibling(framework, "Logvane"));
  return true;
}

// Without a framework bundle the checks still run, and fail at the daemon lookup, after the names
// have been set.
bool ValidateRequiredParameters(const Text& defaultMessage) {
  return ValidateRequiredParametersWithBundles(
      Bundle::main(), Bundle::ownFramework(kFrameworkBundleIdentifier), defaultMessage);
}
