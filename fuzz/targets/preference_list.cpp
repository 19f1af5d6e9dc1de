// The preference list as the initialisation and the fetch read it: the bytes parsed as a
// property list (XML or binary), written back as XML and parsed again, and, when the top is a
// dictionary, the seeding, the workflow overrides, the throttle, the switch and the fetch's
// request body worked out on it.
#include <optional>
#include <string_view>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/PreferenceFetch.h"
#include "ZeltoCrashReporterFramework/Preferences.h"
#include "fuzz/FuzzTarget.h"
#include "platform/storage/Plist.h"

ZCR_FUZZ_TARGET(preference_list) {
  UserLibrary = "~/Library";
  // Made in place, not assigned from literals: GCC 12 at -O3 takes those assignments of the
  // globals for overlapping copies.
  sApplicationName.emplace("Studio");
  sApplicationVersion.emplace("7");
  zeltoProductVersion.emplace("24.1");
  zeltoProductBuild = std::nullopt;
  disableCrashReporting = std::string(1, '0');

  const std::optional<platform::plist::Value> root =
      platform::plist::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!root) return 0;
  (void)platform::plist::parse(platform::plist::toXml(*root));
  const platform::plist::Dictionary* top = root->dictionary();
  if (top == nullptr) return 0;

  platform::plist::Dictionary list = *top;
  const auto products = list.find(kProductPreferences);
  (void)ProductPreferencesRequestBody(products == list.end() ? std::nullopt
                                                             : std::optional(products->second));
  // The steps that only read the list, on the list as read, then on the list as seeded.
  for (int pass = 0; pass < 2; ++pass) {
    if (!IsClientDisabledByWorkflowOverrides(list) && !ApplyThrottling(list))
      (void)IsProductSwitchedOff(list);
    SeedProductPreference(list);
    SeedNewProductVersion(list);
  }
  (void)SerializePlist(list);
  return 0;
}
