// The consent decision.
#include "delivery/Consent.h"

#include <cstdlib>

namespace delivery {

Consent decideConsent(const ConsentInputs& in) {
  const long long preference = in.sendPreference.value_or(0);
  if (preference == 2) return Consent::kKeep;
  if (preference == 1) return Consent::kSend;
  // Any other value than 1 or 2 asks, as 0 does.
  if (in.suppressCrash.value_or(0) == 1) return Consent::kKeep;
  if (in.showOnlyOnce && in.dialogShown.value_or(0) == 1) {
    if (in.dialogAnswer == 1) return Consent::kSend;
    if (in.dialogAnswer == 2) return Consent::kKeep;
    // Shown once but the answer is unknown: asking again is the only way to consent.
  }
  if (in.terminationReport && !in.dialogForSignals) return Consent::kWait;
  if (!in.displayPresent) return Consent::kWait;
  return Consent::kAsk;
}

bool displayPresent() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace delivery
