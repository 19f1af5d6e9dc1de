// The client core: the daemon's argument list, the daemon-running test, the launcher and the
// load-time setup. The client state itself is declared in ClientState.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utilities/source/Text.h"

// The identifier the library's own framework bundle is found by.
constexpr const char* kFrameworkBundleIdentifier = "com.zelto.ZeltoCrashReporter";

// The number of arguments the daemon is launched with.
constexpr std::size_t kInitArrayCount = 30;

// Builds the daemon's thirty arguments from the client state and the values only the
// initialisation knows; the caller stores the result in initArray.
//   value             the host's initialisation value, written as a signed 64-bit decimal
//   scalingFactor     2 and 3 are kept, anything else becomes 1
//   launchedByLaunchd "1" when the host's parent process id is 1, else "0"
//   codeType          "X86-64 (Native)", "X86-64 (Translated)" or "???"
// The rest comes from the client state (host identity, sibling paths, zeltoCrashReporterVersion,
// disableCrashReporting, LogCrashingModulePreference) and fixed defaults. A client-state value
// that is absent gives the empty text, so the list always keeps its thirty elements.
std::vector<std::string> buildInitArray(uint64_t value, uint32_t scalingFactor,
                                        const std::string& launchedByLaunchd,
                                        const std::string& codeType);

// The slot "end minus k" of initArray: index = number of elements - k (k from 1 to the size).
// The text there, or nothing without a list or for a k outside the list.
Text initArraySlot(std::size_t k);
// Replaces the slot "end minus k"; false, with nothing changed, without a list or for a k
// outside it. The caller then relaunches with initInternal().
bool replaceInitArraySlot(std::size_t k, const std::string& text);

// The daemon counts as running when daemonTask is set (whether or not its process still lives),
// or else when runningDaemonInstance is set and has not terminated. Writes no log line.
bool isDaemonRunning();

// Asks the running daemon to terminate (without waiting) and launches a new one with initArray.
// False without a list, when the launch reports an error (both handles then cleared) and when
// the launch cannot be attempted at all (no daemon path; handles left as they were).
bool initInternal();

// The two launch mechanisms. The platform check always chooses the task launch here; the
// workspace launch (a detached program watched through runningDaemonInstance) stays reachable
// for tests.
enum class DaemonLaunchPath { Task, Workspace };
extern DaemonLaunchPath daemonLaunchPath;

// UserLibrary, the user's Library folder in its tilde form; "~/Library" until the load-time setup
// has set it.
std::string userLibraryFolder();

// The console user's login name, "<none>" when there is none (or when it does not fit in 255
// bytes, since a shortened name would name somebody else).
std::string GetLoggedInUserName();

// The kernel's build text (uname's version field), or nothing.
Text osVersionBuild();

// The framework's CFBundleVersion read afresh from its Info.plist, or nothing.
Text frameworkBundleVersion();
