// Facts about the running process, its parent, the OS and the computer, and the local-time
// formats reports use. Safe on the crash path: no stdio, no lock of our own, and local time comes
// from a zone offset cached ahead of time (glibc's localtime takes a lock a stopped thread could
// hold); only a time outside the cached span falls back to localtime_r.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The process id, asked of the kernel at each call (the C library caches none), so a forked
// child sees its own.
// Context: signal handler.
int currentProcessId();
// Context: signal handler.
int parentProcessId();

// The running process's short name (program_invocation_short_name).
std::string processName();
// /proc/<pid>/comm without its line end; nothing when the process is gone.
std::optional<std::string> processNameOf(int pid);
// The target of /proc/<pid>/exe; nothing when it cannot be read (gone, or not ours to read).
std::optional<std::string> executablePathOf(int pid);
// Start of the running process in seconds since 1970: its start in clock ticks after boot
// (/proc/self/stat) plus the boot time (/proc/stat), whole seconds.
std::optional<int64_t> processStartTime();
// The same for another process, from /proc/<pid>/stat; nothing when it is gone.
std::optional<int64_t> processStartTimeOf(int pid);
// The parent of another process (field 4 of /proc/<pid>/stat); nothing when it is gone.
std::optional<int> parentProcessIdOf(int pid);

// The kernel release's major, minor and patch numbers ("6.1.0-18-amd64" gives 6, 1, 0).
struct OSVersion {
  long major = 0;
  long minor = 0;
  long patch = 0;
};
std::optional<OSVersion> operatingSystemVersion();
OSVersion parseKernelRelease(std::string_view release);
// The kernel's build text, the version field of uname ("#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1
// (2024-02-01)"); nothing when uname fails.
std::optional<std::string> kernelBuildVersion();
// The kernel's release, the release field of uname ("6.1.0-18-amd64"); nothing when uname fails.
std::optional<std::string> kernelRelease();

// The distribution as os-release(5) names it: ID, VERSION_ID and PRETTY_NAME, each empty when the
// file has none.
struct OsRelease {
  std::string id;
  std::string versionId;
  std::string prettyName;
};
OsRelease osReleaseFrom(std::string_view text);
// /etc/os-release, else /usr/lib/os-release; nothing when neither can be read.
std::optional<OsRelease> operatingSystemRelease();

// The computer's user-visible name: PRETTY_HOSTNAME of /etc/machine-info, else the host name.
std::string localizedHostName();
// PRETTY_HOSTNAME from machine-info text (shell-style assignments, quotes and escapes allowed);
// nothing when it is missing or empty.
std::optional<std::string> prettyHostNameFrom(std::string_view machineInfo);

// Seconds since 1970.
// Context: signal handler.
int64_t currentTime();
// The civil date (proleptic Gregorian calendar) of the day `daysSince1970` days after 1970-01-01.
struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};
// Context: threads stopped.
CivilDate civilDateOfDay(int64_t daysSince1970);
// "yyyy-MM-dd" and "yyyy-MM-dd HH:mm:ss Z" (Z: sign and four digits, +0100) in local time.
std::string formatLocalDay(int64_t secondsSince1970);
std::string formatLocalDateTime(int64_t secondsSince1970);
// The same into `out` (always terminated, cut at `size`); the length. Within the span cached by
// refreshLocalTimeZone it takes no lock.
// Context: threads stopped.
size_t formatLocalDateTime(int64_t secondsSince1970, char* out, size_t size);
// Caches the local zone's offset from now until its next change (done once at load). Call again
// after the zone changes (TZ set, /etc/localtime replaced).
void refreshLocalTimeZone();
// Whether the cached span holds `secondsSince1970`, so formatting it takes no lock.
// Context: signal handler.
bool localTimeZoneCovers(int64_t secondsSince1970);

}  // namespace platform
