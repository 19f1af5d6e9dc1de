#include "SettingsRelay.h"

#include <map>
#include <string>

#include "ClientCore.h"
#include "Exports.h"
#include "logging/CRLogger.h"
#include "main.h"
#include "platform/Bus.h"
#include "platform/SystemInfo.h"

uint32_t crDialogOption = 0;
Text crZISUserGuid;
Text crDialogUserEmail;
std::atomic<bool> exitFromSignalHandler{false};

namespace {

constexpr std::size_t kMaxGuidLength = 128;

// Rewrites one slot and relaunches the daemon with the whole list.
void rewriteAndRelaunch(int fromEnd, const std::string& text) {
  if (replaceInitArraySlot(static_cast<std::size_t>(fromEnd), text)) (void)initInternal();
}

// The length of the UTF-8 sequence of a white-space character that is no line break (the tab
// and the Unicode space separators) starting at `at`, or 0.
std::size_t blankLength(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned b0 = byte(at);
  if (b0 == 0x20 || b0 == 0x09) return 1;
  if (b0 == 0xC2 && byte(at + 1) == 0xA0) return 2;                          // U+00A0
  if (b0 == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(at + 1) == 0x80 &&
      ((byte(at + 2) >= 0x80 && byte(at + 2) <= 0x8A) || byte(at + 2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+202F
  }
  if (b0 == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Removes blanks (tab and space separators, not line breaks) from both ends.
std::string trimBlanks(const std::string& text) {
  std::size_t begin = 0;
  while (std::size_t n = blankLength(text, begin)) begin += n;
  std::size_t end = text.size();
  for (;;) {
    // A blank ends the text when one of its possible starts (1 to 3 bytes back) reaches `end`.
    std::size_t found = 0;
    for (std::size_t n = 1; n <= 3 && n <= end - begin; ++n) {
      if (blankLength(text, end - n) == n) {
        found = n;
        break;
      }
    }
    if (found == 0) break;
    end -= found;
  }
  return text.substr(begin, end - begin);
}

// Characters, counted as Unicode code points of the UTF-8 text.
std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

namespace zcr {

void ZeltoCrashReporterSetScalingFactor(int32_t factor) {
  CR_LOG_INFO("ZeltoCrashReporterSetScalingFactor is called");
  if (!isDaemonRunning()) {
    CR_LOG_ERROR("Exiting ZeltoCrashReporterSetScalingFactor as ZeltoCRDaemon is not running");
    return;
  }
  const int32_t kept = (factor == 2 || factor == 3) ? factor : 1;
  const std::string text = std::to_string(kept);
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
  crZISUserGuid = trimBlanks(*crZISUserGuid);
  const std::size_t length = characterCount(*crZISUserGuid);
  if (length == 0 || length > kMaxGuidLength || !consent) {
    CR_LOG_ERROR("ZISUser guid validation failed or User consent is not provided");
    return false;
  }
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
  const bool posted = platform::bus::emitSessionSignal(
      "/com/zelto/crashreporter", "com.zelto.crashreporter", "appTerminatedNormally",
      {{"pid", std::to_string(platform::currentProcessId())}});
  // The host is exiting either way: later signals must not produce a report.
  exitFromSignalHandler = true;
  if (!posted) {
    CR_LOG_ERROR("NotifyCRDaemonForNormalExit: the session bus cannot be reached, appTerminatedNormally is not posted");
    return false;
  }
  return true;
}

}  // namespace zcr
