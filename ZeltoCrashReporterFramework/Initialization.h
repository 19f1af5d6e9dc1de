// The host's initialisation and the optional hand-off to the Crashpad capture framework.
#pragma once

#include <string>

// The folder for this process's Crashpad dumps:
// UserLibrary/Logs/Zelto/CrashPadDumps/<name>/<product version>/<product build>/<pid>, expanded.
std::string crashpadDumpFolder();

// Loads the CrashvaultClient framework shipped inside the library's bundle and calls its
// InitCrashpad once with the dump folder (created first), an empty text and the CrashHandler
// path. Ends silently, calling nothing and creating nothing, when any piece is missing.
void handOffToCrashpad();
