// The report of a fault crash, in the layout of the library's termination-signal reports: the
// header lines, an exception type and codes named as the original platform names them, one
// section per thread (the crashed one first) and the binary images.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "crashpad/common/FaultMessage.h"
#include "crashpad/handler/Capture.h"
#include "utilities/source/Text.h"

namespace crashvault {

// What the header says about the crashed process, read from /proc while it still exists.
struct HostFacts {
  std::string name;           // the name as the process gives its own (argv[0] without folders),
                              // its bytes as they are
  std::string process;        // "<name> [<pid>]"
  Text path;                  // its executable
  std::string version;        // its bundle's CFBundleVersion, "0" when there is none
  std::string parentProcess;  // "<parent's executable file name> [<parent pid>]"
  Text launchTime;
  std::string osVersion;
};
HostFacts collectHostFacts(pid_t pid);

// "EXC_BAD_ACCESS (SIGSEGV)", "EXC_ARITHMETIC (SIGFPE)", ...
std::string exceptionType(int signal);
// "KERN_INVALID_ADDRESS at 0x..." or "KERN_PROTECTION_FAILURE at 0x..." for SIGSEGV and SIGBUS;
// for the others the code (0 for a signal a process sent) and the address, "0x..., 0x...".
std::string exceptionCodes(int signal, int code, uint64_t address);

// One frame: "%-4d%-35s 0x%016lx %s + %lu" of number, image, address, symbol and offset, then
// " (file:line)" where the line is known. Without a symbol the image stands in, with the offset
// from the image's start; outside every image: "???" and "0x0" with the address as offset.
std::string frameLine(int number, const Frame& frame);

// The frames of the crashed thread from the interrupted function on: the handler's own frames
// and the signal trampoline above it are dropped. Its index in `frames` (0 when not found).
size_t interruptedFrame(const ThreadTrace& thread, uint64_t interruptedPc);

// The report's text. `sender` names the process that sent the signal, as
// report_layout::publisherName names it.
std::string reportText(const HostFacts& facts, const FaultMessage& fault,
                       const std::string& dateTime, const std::string& sender,
                       const Capture& capture);

// The application's name from the dump folder (".../<name>/<version>/<build>/<pid>"), or
// `fallback` when the folder has fewer parts; valid UTF-8.
std::string applicationName(const std::string& dumpFolder, const std::string& fallback);
// "<app>_<day>_<pid>_<host>", named as the termination reports are
// (ZeltoCrashReporterFramework/ReportName.h); the extension is reportFileExtension's.
std::string reportStem(const std::string& app, const std::string& day, pid_t pid,
                       const std::string& host);

// The image record beside a report: {"images":[{"name","path","base","size","buildId"}, ...]}
// in the order of the report's Binary Images section; base is the header address as the report
// prints it, size the extent of the image's PT_LOAD segments, buildId the whole build id in
// lower-case hex ("" without one).
std::string imageRecord(const Capture& capture);

// The companion of a report: its path with the extension replaced.
std::string companionPath(const std::string& reportPath, const std::string& extension);

// Writes the report (and its image record, when `images` is not empty) into `folder` (made
// when missing) under the first free name of "<stem><extension>", "<stem>-2<extension>", ...:
// each written whole to a new temporary file there whose name starts with "." (no link
// followed, mode 0644 less the umask, so never writable by group or others), then given its
// name without replacing anything; the image record first. The report's path, or "" when any
// step fails; nothing is left behind then.
// `minidumpTemporary` names a minidump already written to a temporary file of `folder`; it is
// published as "<name less extension>.dmp" with the report, before it, as the image record is.
std::string publishReport(const std::string& folder, const std::string& stem,
                          const std::string& extension, const std::string& text,
                          const std::string& images = {},
                          const std::string& minidumpTemporary = {});

// A new temporary file in `folder` as publishReport makes them ("." + `name` + a random
// suffix, no link followed, mode 0644 less the umask, given to the folder's owner when this
// process is root), filled by `fill` from its descriptor (false: it failed); its name in the
// folder, or "" when that fails (nothing is left behind then).
std::string writeTemporaryFile(const std::string& folder, const std::string& name,
                               const std::function<bool(int)>& fill);

// The header of the report, from "Process" to "Thread Count" and its empty line.
std::string headerText(const HostFacts& facts, const FaultMessage& fault,
                       const std::string& dateTime, const std::string& sender, size_t threadCount);

inline constexpr const char* kInProgressName = ".in-progress";
// "<folder>/.in-progress": made (O_EXCL, no link followed, 0644) holding this program's pid while
// a report is being written, so readers wait for it, and locked (flock) for as long as the
// returned descriptor is open: the lock, not the pid, tells whether its writer lives. One whose
// writer has ended is replaced. -1 when it cannot be made.
int announceReport(const std::string& folder);
// Removes the announcement and the record of the unfinished report, then lets the lock go.
void withdrawAnnouncement(const std::string& folder, int announcement);

// Gives the minidump temporary of `folder` the report's final name "<name>.dmp", for the first
// free name of "<stem>", "<stem>-2", ... (one where neither the report with `extension` nor its
// companions are taken). The name without extension, or "" when none could be given.
std::string publishMinidump(const std::string& folder, const std::string& stem,
                            const std::string& extension, const std::string& minidumpTemporary);
// "<folder>/.unfinished.<base>": the report's name, its extension and its header, each of the
// first two on a line, written whole before the minidump's writer lets the process go, for a
// finisher should the writer end before the report is in place; removeUnfinished once it is.
inline constexpr const char* kUnfinishedPrefix = ".unfinished.";
bool recordUnfinished(const std::string& folder, const std::string& base,
                      const std::string& extension, const std::string& header);
void removeUnfinished(const std::string& folder, const std::string& base);
// The report and its image record (when not empty) under "<base><extension>" and
// "<base>.images.json", beside the minidump publishMinidump put there; never replacing a file.
// The report's path, or "" (nothing left behind).
std::string publishBeside(const std::string& folder, const std::string& base,
                          const std::string& extension, const std::string& text,
                          const std::string& images);

}  // namespace crashvault
