/*
 * Passes a host program's settings on to the running crash daemon. A setter first checks that the
 * daemon runs, then checks or narrows its value, writes it as text into one slot of the daemon's
 * argument list, counted from the end, and starts the daemon again with the new list. Some values
 * are also kept in globals, and the dialog options decide whether an email address is accepted.
 * The normal-exit notice takes another way: it is posted on the session bus and then sets a flag
 * against later reports.
 */
#include "ZeltoCrashReporterFramework/SettingsRelay.h"

#include <map>
#include <string>

#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "logging/CRLogger.h"
#include "platform/process/Namespace.h"
#include "platform/session/Bus.h"
#include "platform/session/SystemInfo.h"
#include "utilities/source/Text.h"

// SetCRDialogOptions stores only 0 to 3 here. The bit of value 2 is the one SetCRDialogUserEmail
// asks for.
uint32_t crDialogOption = 0;
Text crZISUserGuid;
Text crDialogUserEmail;
// Atomic because it is set at normal exit while other threads may still be running.
std::atomic<bool> exitFromSignalHandler{false};

namespace {

constexpr std::size_t kMaxGuidLength = 128;

// Rewrites one slot and relaunches the daemon with the whole list.
void rewriteAndRelaunch(int fromEnd, const std::string& text) {
  // The relaunch happens only if the slot could be replaced. Neither result reaches the callers,
  // so a setter's true means that the value was accepted, not that the daemon came back up.
  if (replaceInitArraySlot(static_cast<std::size_t>(fromEnd), text)) (void)initInternal();
}

}  // namespace

namespace zcr {

void ZeltoCrashReporterSetScalingFactor(int32_t factor) {
  CR_LOG_INFO("ZeltoCrashReporterSetScalingFactor is called");
  if (!isDaemonRunning()) {
    CR_LOG_ERROR("Exiting ZeltoCrashReporterSetScalingFactor as ZeltoCRDaemon is not running");
    return;
  }
  // Only 2 and 3 are kept; anything else, such as 0, 4 or a negative factor, becomes 1.
  const int32_t kept = (factor == 2 || factor == 3) ? factor : 1;
  const std::string text = std::to_string(kept);
  // A relaunch is costly for a value the list already holds, so an unchanged factor ends here. The
  // comparison uses the narrowed value: 7 after 1 changes nothing.
  if (initArraySlot(kScalingFactorFromEnd) == Text(text)) return;
  rewriteAndRelaunch(kScalingFactorFromEnd, text);
}

void ZeltoCrashReporterShowOnlyOnce() {
  CR_LOG_INFO("ZeltoCrashReporterShowOnlyOnce is called");
  if (!isDaemonRunning()) {
    CR_LOG_ERROR("Exiting ZeltoCrashReporterShowOnlyOnce as ZeltoCRDaemon is not running");
    return;
  }
  rewriteAndRelaunch(kShowOnlyOnceFromEnd, "1");
}

int GetCRDialogOptions() { return static_cast<int>(crDialogOption); }

bool SetCRDialogOptions(int32_t dialogOption) {
  CR_LOG_INFO("SetCRDialogOptions is called with dialogOption as " + std::to_string(dialogOption));
  if (!isDaemonRunning()) {
    CR_LOG_ERROR("Exiting SetCRDialogOptions as ZeltoCRDaemon is not running");
    return false;
  }
  // Keeps the low two bits: 6 becomes 2, and -1 becomes 3. The slot receives this narrowed number,
  // so the global and the daemon's list agree.
  crDialogOption = static_cast<uint32_t>(dialogOption) & 3u;
  rewriteAndRelaunch(kDialogOptionsFromEnd, std::to_string(crDialogOption));
  return true;
}

bool SetCRZISUserGuid(const char* guid, bool consent) {
  if (!isDaemonRunning()) {
    CR_LOG_ERROR("Exiting SetCRZISUserGuid as ZeltoCRDaemon is not running: ");
    return false;
  }
  crZISUserGuid = guid ? Text(guid) : Text();
  if (!crZISUserGuid) return false;
  // Trimming comes before counting, so blanks at the ends do not use up the 128 allowed, and a
  // guid of blanks alone has length 0 and is refused.
  crZISUserGuid = trimBlanks(*crZISUserGuid);
  const std::size_t length = characterCount(*crZISUserGuid);
  if (length == 0 || length > kMaxGuidLength || !consent) {
    CR_LOG_ERROR("ZISUser guid validation failed or User consent is not provided");
    return false;
  }
  // Calls the two steps itself instead of through rewriteAndRelaunch, because here a slot that
  // cannot be replaced must be reported as false.
  if (!replaceInitArraySlot(kZISUserGuidFromEnd, *crZISUserGuid)) return false;
  CR_LOG_ERROR("CRZISUserGUID is called: " + *crZISUserGuid);
  (void)initInternal();
  return true;
}

bool SetCRDialogUserEmail(const char* email) {
  if (email) CR_LOG_INFO(std::string("SetCRDialogUserEmail is called with user email: ") + email);
  if (!isDaemonRunning()) {
    CR_LOG_ERROR("Exiting SetCRDialogUserEmail as ZeltoCRDaemon is not running: ");
    return false;
  }
  // An address is taken only while the option bit of value 2 is set, so options 2 or 3 must be in
  // force before this call. With 0 or 1 the stored address and the daemon's list stay as they
  // were.
  if ((crDialogOption & 2u) == 0) return false;
  crDialogUserEmail = email ? Text(email) : Text();
  rewriteAndRelaunch(kDialogUserEmailFromEnd, textOf(crDialogUserEmail));
  return true;
}

bool SetCRDaemonWaitTime(int32_t daemonWaitTimeInSeconds) {
  if (!isDaemonRunning()) {
    CR_LOG_ERROR("Exiting SetCRDaemonWaitTime as ZeltoCRDaemon is not running: ");
    return false;
  }
  // Both ends are allowed: 1 and 600 pass, 0 and 601 do not. A refused value leaves the slot
  // untouched and starts no relaunch.
  if (daemonWaitTimeInSeconds < 1 || daemonWaitTimeInSeconds > 600) {
    CR_LOG_ERROR(
        "Exiting SetCRDaemonWaitTime as incorrect daemonWaitTimeInSeconds is provided and hence "
        "it would get set to the default value");
    return false;
  }
  rewriteAndRelaunch(kDaemonWaitTimeFromEnd, std::to_string(daemonWaitTimeInSeconds));
  return true;
}

bool ZeltoCrashReporterEnableLogCrashingModule(bool enable) {
  if (!isDaemonRunning()) {
    CR_LOG_ERROR("Exiting ZeltoCrashReporterEnableLogCrashingModule as ZeltoCRDaemon is not running: ");
    return false;
  }
  // Asking for the state already in force counts as success and spares the daemon a restart.
  if (enable == LogCrashingModulePreference) return true;
  LogCrashingModulePreference = enable;
  rewriteAndRelaunch(kLogCrashingModuleFromEnd, enable ? "1" : "0");
  return true;
}

bool NotifyCRDaemonForNormalExit() {
  CR_LOG_INFO("NotifyCRDaemonForNormalExit is called");
  if (!isDaemonRunning()) {
    CR_LOG_ERROR("Exiting ZeltoCrashReporterTerminate as ZeltoCRDaemon is not running");
    return false;
  }
  // Outside the initial PID namespace a pid names a process only together with its namespace:
  // the notice then carries it too, so the daemon of another namespace's process with this pid
  // does not take it for its own host's.
  std::map<std::string, std::string> payload = {
      {"pid", std::to_string(platform::currentProcessId())}};
  // The suffix is empty in the initial namespace, so the extra key is present only when the pid
  // alone would be ambiguous. If the namespace id cannot be had, 0 is sent in its place.
  if (!platform::pidNamespaceSuffix().empty()) {
    payload["pidNamespace"] = std::to_string(platform::pidNamespaceId().value_or(0));
  }
  const bool posted = platform::bus::emitSessionSignal(
      "/com/zelto/crashreporter", "com.zelto.crashreporter", "appTerminatedNormally", payload);
  // The host is exiting either way: later signals must not produce a report.
  exitFromSignalHandler = true;
  if (!posted) {
    // False tells only that the notice was not posted. The exit flag set above stays set.
    CR_LOG_ERROR("NotifyCRDaemonForNormalExit: the session bus cannot be reached, appTerminatedNormally is not posted");
    return false;
  }
  return true;
}

}  // namespace zcr
