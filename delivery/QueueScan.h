// Reports no entry names yet: a host's daemon queues its reports as the host ends, but a host
// and its daemon may end together (a SIGTERM to their process group), the daemon may be gone
// before the crash, or the entry's write may fail (a full disk). Every daemon start and every
// crash reporter run looks for such reports of its application and queues each once.
//
// The application is what a daemon knows of its host from the host's arguments, as a JSON
// object: "appName", "appVersion", "productVersion", "productBuild", "crashReporter",
// "executable" (the host's executable as its reports' "Path" line names it; absent: unknown),
// "fields" (the fields every report of it sends: "prod", "ver", "build", "guid", "email") and
// "host" (an entry's "host"). The daemon remembers it in Delivery/.applications/, so the crash
// reporter, which is started without it, finds the same reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "delivery/Queue.h"

namespace delivery {

// The part of a report's file name that names its process: "<pid>", or "<pid>-ns<id>" for a
// process outside the initial PID namespace (see platform/process/Namespace.h). `name` is the report's
// file name, `pid` its Process line's pid; nothing when no such part is in the name.
std::optional<std::string> processPartOf(const std::string& name, long pid);

// The application's fault-report folders above the per-process ones:
// ~/Library/Logs/Zelto/CrashPadDumps/<app>/<product version>/<product build>, each spelling the
// library may have used (an absent build is "(null)"; names made valid UTF-8).
std::vector<std::string> dumpFoldersOf(const Json& application);

// The entry for one report of the application. `process` is the report's process part (above):
// the process's custom data (data_<process>.txt) and analytics session (pelumbraData_
// <process>.swlog) go with it. With `writtenBy`, files changed after that time (seconds since
// 1970) belong to a later process of the same pid and are left out.
NewEntry entryFor(const Json& application, const std::string& report, const std::string& kind,
                  const std::string& process, std::optional<int64_t> writtenBy);

// Sets the application's "lastCrash_..." preference to `when` unless it holds a later time.
void recordLastCrash(const Json& application, int64_t when);

// Remembers the application for the crash reporter (written only when it changed).
void rememberApplication(const Json& application);

// Queues the application's reports that no entry has named yet: termination reports in
// DiagnosticReports and fault reports in its dump folders, made in the last kMaxAgeSeconds.
// Only reports whose "Path" is the application's executable: another application of the same
// name (a sandbox's) keeps its reports for its own server. Left alone: a report whose process
// may still run (its own daemon takes it when it ends) and a dump folder whose report
// CrashHandler is still writing. Cheap when there is nothing to take:
// the folders are listed and the ledger read, no report is opened.
std::vector<Enqueued> queueUnqueuedReports(const Json& application, int64_t now);

// The same for every application remembered with this crash reporter.
std::vector<Enqueued> queueUnqueuedReportsFor(const std::string& crashReporter, int64_t now);

}  // namespace delivery
