// The implementations behind the exported C interface. main.cpp is the only place that exports
// them: it wraps each call so that nothing is ever thrown into the host.
#pragma once

#include <cstdint>

#include "ZeltoCrashReporterFramework/Headers/ZeltoCrashReporter.h"
#include "utilities/source/Pelumbra.h"

namespace zcr {

// Initialization.cpp
void ZeltoCrashReporterInitialize(uint64_t value, const char* defaultMessage,
                                  uint32_t scalingFactor, uint32_t crashpadValue);
// ClientCore.cpp
bool LaunchCRDaemon();
const char* GetZeltoCrashReporterVersion();
// Preferences.cpp
int GetCRReportSendPreference();
bool SetCRReportSendPreference(int value);
// SettingsRelay.cpp
void ZeltoCrashReporterSetScalingFactor(int32_t factor);
void ZeltoCrashReporterShowOnlyOnce();
int GetCRDialogOptions();
bool SetCRDialogOptions(int32_t dialogOption);
bool SetCRZISUserGuid(const char* guid, bool consent);
bool SetCRDialogUserEmail(const char* email);
bool SetCRDaemonWaitTime(int32_t daemonWaitTimeInSeconds);
bool ZeltoCrashReporterEnableLogCrashingModule(bool enable);
bool NotifyCRDaemonForNormalExit();
// SignalHandling.cpp
bool ZeltoCrashReporterEnableSignalHandling(ZCRSignalCallback postHandler,
                                            uint32_t showDialogForSignals,
                                            uint32_t signalOptions);
bool SetCRPreHandler(ZCRSignalCallback preHandler);
// CustomData.cpp
void ZeltoCrashReporterAddData(const char* key, const char* value);
// utilities/source/Pelumbra.h: SetCRStarwickSessionId, beside the session link it belongs to

// ClientCore.cpp: runs once while the library is loaded, before any exported call.
void loadTimeSetup();

}  // namespace zcr
