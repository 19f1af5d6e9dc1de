// Placeholder until this subsystem is built.
#include "ZeltoCrashReporterFramework/Exports.h"

namespace zcr {
int GetCRReportSendPreference() { return 0; }
bool SetCRReportSendPreference(int) { return false; }
}  // namespace zcr
