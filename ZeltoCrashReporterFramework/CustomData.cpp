// Placeholder until this subsystem is built.
#include "ZeltoCrashReporterFramework/Exports.h"

namespace zcr {
void ZeltoCrashReporterAddData(const char*, const char*) {}
}  // namespace zcr
