// The preference server's reply as the fetch handles it: bounded, parsed, and each object's
// product key and preference text made into the fetch's log line.
#include <string>
#include <string_view>

#include "ZeltoCrashReporterFramework/PreferenceFetch.h"
#include "fuzz/FuzzTarget.h"
#include "utilities/source/Text.h"

ZCR_FUZZ_TARGET(preference_reply) {
  const auto objects =
      ParsePreferenceReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!objects) return 0;
  std::string lines;
  for (const PreferenceReply& object : *objects)
    lines += "Setting key: " + object.productKey + " & value: " + textOf(object.preference) + "\n";
  return 0;
}
