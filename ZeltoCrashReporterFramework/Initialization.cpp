// Placeholder until this subsystem is built.
#include "ZeltoCrashReporterFramework/Exports.h"

namespace zcr {
void ZeltoCrashReporterInitialize(uint64_t, const char*, uint32_t, uint32_t) {}
}  // namespace zcr
