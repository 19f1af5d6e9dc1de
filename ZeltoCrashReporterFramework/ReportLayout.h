// The layout of a report, the one home of what the termination reports (written on the crash
// path from fixed buffers) and CrashHandler's fault reports (written from its own memory) have
// in common: the header's keys in their order and the line they make, the values made from a
// process's facts, the thread headings, the images' heading, the frame line's image column and
// the name of a signal's sender. Every value a process or a file brings in is made valid UTF-8
// (bytes that do not decode become U+FFFD). The values are made before the threads stop (they
// allocate); the rest allocates nothing and takes no lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utilities/source/Text.h"

namespace report_layout {

// "Key:      value" (six blanks after the colon).
inline constexpr std::string_view kKeySeparator = ":      ";

// The header's keys in their order. The fault report adds "Exception Codes" after "Exception
// Type"; "Thread Count" closes the header with an empty line.
enum HeaderKey {
  kProcess,
  kPath,
  kIdentifier,
  kVersion,
  kParentProcess,
  kDateTime,
  kLaunchTime,
  kOSVersion,
  kReportVersion,
  kExceptionType,
  kExceptionCodes,
  kSignalNumber,
  kPublisherProcessPid,
  kPublisherProcessName,
  kThreadCount,
  kHeaderKeyCount
};
// Context: threads stopped.
std::string_view headerKey(HeaderKey key);
inline constexpr std::string_view kReportVersionValue = "12";

// The values of the header from a process's facts:
// "<name> [<pid>]" (Process, Identifier);
std::string processValue(std::string_view name, long pid);
// the parent's "<file name of its executable, or its name> [<pid>]", "-1" without a parent
// (pid -1), "(null) [<pid>]" when neither is known;
std::string parentProcessValue(const Text& executableOrName, long pid);
// the bundle's version, "0" when there is none or it is empty;
std::string versionValue(const Text& bundleVersion);
// "Mac OS X <major>.<minor>.<patch> (<build>)".
std::string osVersionValue(long major, long minor, long patch, const Text& build);

// "Crashed Thread", the crashed thread's heading "Thread <n> Crashed" and the others' "Thread <n>".
inline constexpr std::string_view kCrashedThreadKey = "Crashed Thread";
inline constexpr std::string_view kThreadHeading = "Thread ";
inline constexpr std::string_view kCrashedSuffix = " Crashed";
// Between the last thread section and the image lines.
inline constexpr std::string_view kBinaryImagesHeading = "\n\nBinary Images:\n";

// A frame line's image column: the file name as valid UTF-8, cut to at most this many bytes at
// a character boundary, then padded with blanks to it.
inline constexpr size_t kImageColumnWidth = 35;
// The length of the column's text for `name` (already valid UTF-8): its first bytes up to the
// width, no character split.
// Context: threads stopped.
size_t imageColumnLength(std::string_view name);

// A fault report's "Exception Type" into `out` (room for 64): "EXC_BAD_ACCESS (SIGSEGV)" for
// SIGSEGV and SIGBUS, "EXC_BAD_INSTRUCTION" for SIGILL, "EXC_ARITHMETIC" for SIGFPE,
// "EXC_BREAKPOINT" for SIGTRAP, "EXC_CRASH" for the others, each with the signal's name. Its
// length.
// Context: signal handler.
size_t faultExceptionType(int signal, char* out);
// Its "Exception Codes" into `out` (room for 64): "KERN_INVALID_ADDRESS at 0x..." or
// "KERN_PROTECTION_FAILURE at 0x..." for SIGSEGV and SIGBUS; for the others the code (0 for a
// signal a process sent) and the address, "0x..., 0x...". Its length.
// Context: signal handler.
size_t faultExceptionCodes(int signal, int code, uint64_t address, char* out);

// The sender of a signal as the publisher lines name it: "PID Is Zero" for a signal the kernel
// raised (or a sender of pid 0), the sender's name where it could be read (`readName`, null
// when it could not), else "PID Does Not Exist" or "Could Not Get Process Name".
// Context: signal handler.
const char* publisherName(pid_t pid, const char* readName, bool exists);

}  // namespace report_layout
