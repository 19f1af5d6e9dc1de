// The file name of a report, shared by the termination-signal reports and CrashHandler's fault
// reports: "<app>_<day>_<pid>_<host>" and an extension by OS version. Two processes may share a
// process id on one day (PID namespaces, wrapped ids), so a report never takes a name that is
// already used: the name stays as it is when free, and becomes "<stem>-2<ext>", "<stem>-3<ext>",
// ... (the first free one) when it is taken.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The host-name part of a report's file name: blanks become "-", apostrophes go, and a "/"
// (which would make the name a path) becomes "-".
std::string reportHostName(const std::string& localizedName);

// "<app>_<day>_<pid>_<host>": a report's file name without its extension. `pid` is a process of
// the caller's PID namespace; outside the initial one the pid is followed by that namespace
// ("<pid>-ns<id>", see platform/process/Namespace.h), so the reports of two namespaces' process 2 tell
// apart.
std::string reportFileStem(const std::string& app, const std::string& day, int pid,
                           const std::string& host);

// ".ips" for a report written on OS major version 12 or later, ".crash" before.
const char* reportFileExtension(long osMajor);

// The most names tried before giving up: "<stem><ext>" and the suffixes -2 to -kMostReportNames.
inline constexpr unsigned kMostReportNames = 9999;

// The candidate name number `index` into `out`, NUL-terminated: "<stem><ext>" for 1 (and 0),
// "<stem>-<index><ext>" after. Its length, or 0 when it does not fit in `capacity`.
// Context: signal handler.
size_t reportNameCandidate(std::string_view stem, std::string_view extension, unsigned index,
                           char* out, size_t capacity);

// The number of the first candidate from `from` on that names nothing (not even a link) in the
// folder open as `folder` (a descriptor, O_PATH will do); 0 when none is free. A look before the
// crash path: the name may be taken again before the report is published.
// Context: threads stopped.
unsigned firstFreeReportName(int folder, std::string_view stem, std::string_view extension,
                             unsigned from = 1);

// A new file under the first free candidate from `from` on, created with
// O_CREAT|O_EXCL|O_NOFOLLOW (and `flags`, `mode`) in `folder`. Returns its descriptor and puts
// the name into `chosen` (room for `capacity`); -1 when none could be made.
// Context: threads stopped.
int createReportExclusively(int folder, std::string_view stem, std::string_view extension,
                            unsigned from, int flags, unsigned mode, char* chosen, size_t capacity);

// Gives the file `from` of `folder` the name `to` unless something (a link included) has it:
// false, errno EEXIST, when it is taken. A rename that refuses to replace, or a hard link and the
// old name's removal where the file system has no such rename.
// Context: threads stopped.
bool renameWithoutReplacing(int folder, const char* from, const char* to);

// Gives the complete file `temporary` of `folder` the first free candidate name from `from` on,
// without ever replacing what is there: a rename that refuses to replace, or a hard link and
// the temporary name's removal where the file system has no such rename. The name taken goes
// into `chosen`. Returns the candidate's number, or 0 (errno set) with `temporary` left as it is.
// Context: threads stopped.
unsigned publishReport(int folder, const char* temporary, std::string_view stem,
                       std::string_view extension, unsigned from, char* chosen, size_t capacity);
