// Placeholder until this subsystem is built.
#include "ZeltoCrashReporterFramework/Exports.h"

namespace zcr {
void ZeltoCrashReporterSetScalingFactor(int32_t) {}
void ZeltoCrashReporterShowOnlyOnce() {}
int GetCRDialogOptions() { return 0; }
bool SetCRDialogOptions(int32_t) { return false; }
bool SetCRZISUserGuid(const char*, bool) { return false; }
bool SetCRDialogUserEmail(const char*) { return false; }
bool SetCRDaemonWaitTime(int32_t) { return false; }
bool ZeltoCrashReporterEnableLogCrashingModule(bool) { return false; }
bool NotifyCRDaemonForNormalExit() { return false; }
}  // namespace zcr
