// The host's settings that travel to the daemon on its command line, and the normal-exit notice.
#pragma once

#include <atomic>
#include <cstdint>

#include "utilities/source/Text.h"

// The dialog options, always masked to their two low bits; 0 until a call is accepted.
extern uint32_t crDialogOption;
// The last GUID handed to SetCRZISUserGuid, trimmed; and the last accepted dialog e-mail.
extern Text crZISUserGuid;
extern Text crDialogUserEmail;

// Set once the host has announced its normal exit; the signal dispatch then lets a watched
// signal pass without a report. Never set back.
extern std::atomic<bool> exitFromSignalHandler;

// The slots the setters rewrite, counted from the end of initArray.
inline constexpr int kShowOnlyOnceFromEnd = 14;
inline constexpr int kScalingFactorFromEnd = 13;
inline constexpr int kDialogOptionsFromEnd = 11;
inline constexpr int kDialogUserEmailFromEnd = 10;
inline constexpr int kDaemonWaitTimeFromEnd = 7;
inline constexpr int kZISUserGuidFromEnd = 5;
inline constexpr int kLogCrashingModuleFromEnd = 3;
