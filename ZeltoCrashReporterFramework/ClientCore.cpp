// Placeholder until this subsystem is built.
#include "ZeltoCrashReporterFramework/Exports.h"

namespace zcr {
void loadTimeSetup() {}
bool LaunchCRDaemon() { return false; }
const char* GetZeltoCrashReporterVersion() { return nullptr; }
}  // namespace zcr
