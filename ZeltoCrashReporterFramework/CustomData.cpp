// Placeholder until this subsystem is built.
#include "CustomData.h"

#include "ZeltoCrashReporterFramework/Exports.h"

std::string customDataFilePath() { return {}; }
void removeAdditionalDataFile() {}

namespace zcr {
void ZeltoCrashReporterAddData(const char*, const char*) {}
}  // namespace zcr
