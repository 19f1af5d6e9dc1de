// The preference list, read and changed under its lock.
#include "delivery/Preferences.h"

#include "platform/storage/FileLock.h"
#include "platform/storage/Files.h"

namespace delivery {

// Reads and changes a per-user property list through its path. A change creates the folder, takes
// the lock beside the list, reads the list afresh, hands it to the callback and replaces the file
// whole while the lock is still held. Plain reads take no lock. The lookup helpers work on a
// dictionary the caller has already read, so one reading can answer several questions.
std::string preferenceListPath() {
  return platform::expandTilde("~/Library/Preferences/com.zelto.crashreporter.plist");
}

platform::plist::Dictionary readPreferences() {
  auto value = platform::plist::readFile(preferenceListPath());
  if (!value || !value->dictionary()) return {};
  return std::move(*value->dictionary());
}

bool changePreferences(const std::function<bool(platform::plist::Dictionary&)>& change) {
  const std::string path = preferenceListPath();
  if (!platform::createDirectories(platform::deletingLastPathComponent(path))) return false;
  platform::FileLock lock(path + ".lock");
  if (!lock.locked()) return false;
  auto list = readPreferences();
  // A callback that declines counts as success: true means nothing went wrong, not that something
  // was written.
  if (!change(list)) return true;
  if (platform::isSymbolicLink(path)) return false;
  return platform::writeFileAtomically(path, platform::plist::toXml(platform::plist::Value(list)));
}

std::optional<int64_t> integerPreference(const platform::plist::Dictionary& list,
                                         const std::string& key) {
  const auto found = list.find(key);
  if (found == list.end()) return std::nullopt;
  if (const auto* i = found->second.integer()) return *i;
  if (const auto* b = found->second.boolean()) return *b ? 1 : 0;
  // The fraction is dropped: 2.9 gives 2. A text value gives nothing, even "1".
  if (const auto* r = found->second.real()) return static_cast<int64_t>(*r);
  return std::nullopt;
}

ProductKeys productKeys(const platform::plist::Dictionary& list, const std::string& appName,
                        const std::string& appVersion, const std::string& productVersion,
                        const std::string& productBuild) {
  ProductKeys keys;
  std::string lastCrash = "lastCrash_" + appName + "_" + productVersion + "_" + productBuild;
  // With version "1.2", no build and no "lastCrash_App_1.2_" in the list, the key becomes
  // "lastCrash_App_1.2_unspecified".
  if (productBuild.empty() && list.count(lastCrash) == 0) {
    lastCrash = "lastCrash_" + appName + "_" + productVersion + "_unspecified";
  }
  keys.lastCrash = lastCrash;
  // Unlike lastCrash, these keys fall back to the bundle version.
  const std::string suffix = appName + "_" +
                             (productVersion.empty() ? appVersion : productVersion) + "_" +
                             (productBuild.empty() ? "unspecified" : productBuild);
  keys.suppressCrash = "SuppressCrash_" + suffix;
  keys.dialogShown = "CRDialogShown_" + suffix;
  keys.dialogAnswer = "CRDialogAnswer_" + suffix;
  return keys;
}

}  // namespace delivery
