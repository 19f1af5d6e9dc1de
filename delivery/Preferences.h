// The shared preference list (~/Library/Preferences/com.zelto.crashreporter.plist) as the daemon
// and the crash reporter use it: read afresh each time, and changed only as a read-modify-write
// under the list's lock ("<list>.lock"), which the library takes around its own writes too.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/storage/Plist.h"

namespace delivery {

std::string preferenceListPath();
platform::plist::Dictionary readPreferences();
// Locks, reads, lets `change` alter the list and saves it when `change` returns true. Nothing is
// written through a link at the list's path, as the library does.
bool changePreferences(const std::function<bool(platform::plist::Dictionary&)>& change);

std::optional<int64_t> integerPreference(const platform::plist::Dictionary& list,
                                         const std::string& key);

// The names a product's per-version keys carry, from the daemon's arguments.
struct ProductKeys {
  std::string lastCrash;      // "lastCrash_<app>_<version>_<build>"
  std::string suppressCrash;  // "SuppressCrash_..."
  std::string dialogShown;    // "CRDialogShown_..."
  std::string dialogAnswer;   // "CRDialogAnswer_...": 1 send, 2 don't send (show only once)
};
// `appName`, `appVersion` (bundle version), `productVersion` and `productBuild` as the host's
// argument list holds them. An absent build reaches the daemon as the empty text, as an empty
// one does; the library names the lastCrash key "unspecified" for the one and "" for the other,
// so the key the list already holds decides.
ProductKeys productKeys(const platform::plist::Dictionary& list, const std::string& appName,
                        const std::string& appVersion, const std::string& productVersion,
                        const std::string& productBuild);

}  // namespace delivery
