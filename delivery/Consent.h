// Whether a report may be sent: the user's standing choice ("always_never_send": 0 ask, 1 send,
// 2 never), the product version's keys ("SuppressCrash_", "CRDialogShown_" with the answer
// given then) and whether a dialog may be shown for this report at all. Consent is never assumed:
// without an answer the entry waits.
#pragma once

#include <optional>

namespace delivery {

enum class Consent {
  kSend,  // send without asking
  kKeep,  // keep, never send
  kAsk,   // show the dialog
  kWait,  // cannot ask now: stays pending
};

struct ConsentInputs {
  std::optional<long long> sendPreference;  // "always_never_send"; missing counts as 0
  std::optional<long long> suppressCrash;   // "SuppressCrash_..."
  std::optional<long long> dialogShown;     // "CRDialogShown_..."
  std::optional<long long> dialogAnswer;    // "CRDialogAnswer_..." (1 send, 2 don't send)
  bool showOnlyOnce = false;                // slot 16
  bool terminationReport = true;
  bool dialogForSignals = true;  // slot 18 (termination reports only)
  bool displayPresent = false;
};

Consent decideConsent(const ConsentInputs& in);

// Whether this process can reach a display ($DISPLAY or $WAYLAND_DISPLAY set).
bool displayPresent();

}  // namespace delivery
