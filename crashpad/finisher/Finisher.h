// Fault reports whose writer ended before they were in place, finished by whoever looks next:
// the daemon at its host's end, and the application's next initialisation. CrashHandler puts the
// minidump under the report's name and records the report's header beside it (".unfinished.
// <name>") before it lets the host go; a writer that lives holds the lock of the folder's
// ".in-progress". The report is made from the minidump, unwound and named with libdwfl from the
// modules' files, by zcr-symbolicate's reader, under the header CrashHandler recorded.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace finisher {

// Finishes the unfinished reports of `folder` (one dump folder), unless a writer that lives
// holds its announcement; removes what a writer that ended left behind (its temporaries, its
// announcement, its records). Each finished report (also one its writer published before it
// ended) goes to `finished` before its record is removed. Their paths.
std::vector<std::string> finishFolder(const std::string& folder,
                                      const std::function<void(const std::string&)>& finished = {});

// Whether `folder` holds an unfinished report or a writer's announcement (a cheap look).
bool hasUnfinished(const std::string& folder);

// Adds a finished report to the delivery queue, once (a report already queued stays as it is),
// with the fields its dump folder (".../CrashPadDumps/<app>/<version>/<build>/<pid>") and its
// header give.
bool queueReport(const std::string& report);

}  // namespace finisher
