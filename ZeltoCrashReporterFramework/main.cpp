// The exported C interface and the process-wide client state (declared in ClientState.h).
#include "ZeltoCrashReporterFramework/ClientState.h"

#include "ZeltoCrashReporterFramework/Exports.h"

// Each value is made once and never destroyed (see ClientState.h); a reference keeps the names
// plain.

Text& sApplicationName = *new Text();
Text& sApplicationVersion = *new Text();
Text& zeltoProductVersion = *new Text();
Text& zeltoProductBuild = *new Text();
Text& starwickProductFamily = *new Text();
Text& starwickProductName = *new Text();
Text& crashDialogDisplayName = *new Text();
Text& sIconLocation = *new Text();
Text& sCrashReporterAppPath = *new Text();
Text& defaultDescription = *new Text();
Text& browserAppName = *new Text();
Text& browserAppVersion = *new Text();
Text& browserAppBuild = *new Text();
Text& binaryImageName = *new Text();
Text& daemonPath = *new Text();
Text& zeltoCrashReporterVersion = *new Text();

// Text rather than a flag: it starts as "0", not empty, so a test for emptiness says nothing about
// the setting.
std::string& disableCrashReporting = *new std::string("0");
// A bool has no destructor to run at exit, so it needs no heap object behind it.
bool LogCrashingModulePreference = false;
std::string& UserLibrary = *new std::string();

// No value and an empty vector are different states; it starts with no value.
std::optional<std::vector<std::string>>& initArray = *new std::optional<std::vector<std::string>>();

// The shared pointer itself lives on the heap, so process exit never drops the reference it holds.
// It starts null.
std::shared_ptr<platform::Task>& daemonTask = *new std::shared_ptr<platform::Task>();
std::shared_ptr<platform::RunningApplication>& runningDaemonInstance = *new std::shared_ptr<platform::RunningApplication>();

std::map<std::string, std::string>& cr_signals = *new std::map<std::string, std::string>();
std::map<std::string, std::string>& cr_signal_set_status = *new std::map<std::string, std::string>();
PublisherProcess& publisher_process = *new PublisherProcess();

namespace {

// Nothing may escape into the host: an exception (in practice only an allocation failure) turns
// into the call's "not done" result.
template <typename Result, typename Call>
Result guarded(Result failed, Call&& call) noexcept {
  // The conversion to Result happens inside the try as well. The function is noexcept, so anything
  // thrown outside the try would end the host.
  try {
    return call();
  } catch (...) {
    return failed;
  }
}

// A call cut short by an exception keeps whatever it had already changed, and the host gets no
// sign of it.
template <typename Call>
void guardedVoid(Call&& call) noexcept {
  try {
    call();
  } catch (...) {
  }
}

// Defined after the state above, so the state is constructed when the setup runs.
struct LoadTimeSetup {
  // An exception leaving a static initialiser would terminate the process while it loads, hence
  // the guard. The order of definition protects only the state in this file: globals of other
  // files may not be constructed yet.
  LoadTimeSetup() noexcept { guardedVoid([] { zcr::loadTimeSetup(); }); }
} loadTimeSetupAtLoad;

}  // namespace

extern "C" {

// The exported functions share their names with those in zcr, so the qualifier is essential:
// without it the call would find this very function and recurse without end.
void ZeltoCrashReporterInitialize(uint64_t value, const char* defaultMessage,
                                  uint32_t scalingFactor, uint32_t crashpadValue) {
  guardedVoid([&] {
    zcr::ZeltoCrashReporterInitialize(value, defaultMessage, scalingFactor, crashpadValue);
  });
}

bool LaunchCRDaemon(void) { return guarded(false, [] { return zcr::LaunchCRDaemon(); }); }

// Result is spelled out because a bare nullptr would deduce std::nullptr_t, to which the returned
// string pointer cannot convert.
const char* GetZeltoCrashReporterVersion(void) {
  return guarded<const char*>(nullptr, [] { return zcr::GetZeltoCrashReporterVersion(); });
}

// An exception gives 0, which the host cannot tell from a preference of 0.
int GetCRReportSendPreference(void) {
  return guarded(0, [] { return zcr::GetCRReportSendPreference(); });
}

bool SetCRReportSendPreference(int value) {
  return guarded(false, [&] { return zcr::SetCRReportSendPreference(value); });
}

void ZeltoCrashReporterSetScalingFactor(int32_t factor) {
  guardedVoid([&] { zcr::ZeltoCrashReporterSetScalingFactor(factor); });
}

void ZeltoCrashReporterShowOnlyOnce(void) {
  guardedVoid([] { zcr::ZeltoCrashReporterShowOnlyOnce(); });
}

int GetCRDialogOptions(void) { return guarded(0, [] { return zcr::GetCRDialogOptions(); }); }

bool SetCRDialogOptions(int32_t dialogOption) {
  return guarded(false, [&] { return zcr::SetCRDialogOptions(dialogOption); });
}

// The pointer goes on unchecked, here as in the other setters; what null means is left to the zcr
// function.
bool SetCRZISUserGuid(const char* guid, bool consent) {
  return guarded(false, [&] { return zcr::SetCRZISUserGuid(guid, consent); });
}

bool SetCRDialogUserEmail(const char* email) {
  return guarded(false, [&] { return zcr::SetCRDialogUserEmail(email); });
}

bool SetCRDaemonWaitTime(int32_t daemonWaitTimeInSeconds) {
  return guarded(false, [&] { return zcr::SetCRDaemonWaitTime(daemonWaitTimeInSeconds); });
}

bool ZeltoCrashReporterEnableLogCrashingModule(bool enable) {
  return guarded(false, [&] { return zcr::ZeltoCrashReporterEnableLogCrashingModule(enable); });
}

bool NotifyCRDaemonForNormalExit(void) {
  return guarded(false, [] { return zcr::NotifyCRDaemonForNormalExit(); });
}

// The callback and both bit sets are passed on exactly as the host gave them; this layer rejects
// nothing.
bool ZeltoCrashReporterEnableSignalHandling(ZCRSignalCallback postHandler,
                                            uint32_t showDialogForSignals,
                                            uint32_t signalOptions) {
  return guarded(false, [&] {
    return zcr::ZeltoCrashReporterEnableSignalHandling(postHandler, showDialogForSignals,
                                                       signalOptions);
  });
}

bool SetCRPreHandler(ZCRSignalCallback preHandler) {
  return guarded(false, [&] { return zcr::SetCRPreHandler(preHandler); });
}

// With no result to return, a pair lost to an allocation failure goes unreported.
void ZeltoCrashReporterAddData(const char* key, const char* value) {
  guardedVoid([&] { zcr::ZeltoCrashReporterAddData(key, value); });
}

bool SetCRStarwickSessionId(const char* sessionId) {
  return guarded(false, [&] { return zcr::SetCRStarwickSessionId(sessionId); });
}

}  // extern "C"
