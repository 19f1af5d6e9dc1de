// The process sampler offered to hosts; nothing in the library uses it.
#pragma once

#include <string>

#include "ZeltoCrashReporterFramework/Headers/ZeltoCrashReporterTools.h"
#include "utilities/source/Text.h"

// "Library/Logs/DiagnosticReports/<app>_<pid>.sample", relative to the current folder.
std::string spinDumpSamplePath(const Text& applicationName, int pid);

// The sampling tool, run as "<tool> -p <pid>".
inline constexpr const char* kSpinDumpTool = "/usr/bin/eu-stack";
