// Placeholder until this subsystem is built.
#include "ZeltoCrashReporterFramework/Exports.h"

namespace zcr {
bool ZeltoCrashReporterEnableSignalHandling(ZCRSignalCallback, uint32_t, uint32_t) { return false; }
bool SetCRPreHandler(ZCRSignalCallback) { return false; }
}  // namespace zcr
