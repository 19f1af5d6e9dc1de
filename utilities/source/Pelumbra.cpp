// Placeholder until this subsystem is built.
#include "ZeltoCrashReporterFramework/Exports.h"

namespace zcr {
bool SetCRStarwickSessionId(const char*) { return false; }
}  // namespace zcr
