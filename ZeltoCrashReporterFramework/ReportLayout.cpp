/*
 * Builds the text that crash reports have in common: header keys and values, the image column's
 * width, and the fault type, codes and sender lines. The value makers return strings and allocate,
 * so they belong before the threads stop. The signal-handler functions write into a caller's
 * buffer through put and putHex16, which advance a shared position, and return the length written
 * without a closing NUL. publisherName returns either a literal or the caller's own pointer.
 */
#include "ZeltoCrashReporterFramework/ReportLayout.h"

#include <signal.h>
#include <string.h>

#include <cstring>

namespace report_layout {

std::string_view headerKey(HeaderKey key) {
  static constexpr std::string_view kKeys[kHeaderKeyCount] = {
      "Process",        "Path",
      "Identifier",     "Version",
      "Parent Process", "Date/Time",
      "Launch Time",    "OS Version",
      "Report Version", "Exception Type",
      "Exception Codes", "Signal Number",
      "Publisher Process PID", "Publisher Process Name",
      "Thread Count",
  };
  // The count itself and values outside the enum give an empty view instead of a read past the
  // table. The table's order must match HeaderKey, since the key is the index.
  return key >= 0 && key < kHeaderKeyCount ? kKeys[key] : std::string_view();
}

std::string processValue(std::string_view name, long pid) {
  return validUtf8(name) + " [" + std::to_string(pid) + "]";
}

std::string parentProcessValue(const Text& executableOrName, long pid) {
  if (pid == -1) return "-1";
  // With "/usr/bin/zsh" the last slash is at 8 and "zsh" is kept. A plain name has no slash and is
  // used whole.
  const size_t slash = executableOrName ? executableOrName->rfind('/') : std::string::npos;
  const Text fileName = !executableOrName          ? Text()
                        : slash == std::string::npos ? executableOrName
                                                     : Text(executableOrName->substr(slash + 1));
  return textOf(validUtf8Text(fileName)) + " [" + std::to_string(pid) + "]";
}

std::string versionValue(const Text& bundleVersion) {
  return bundleVersion && !bundleVersion->empty() ? validUtf8(*bundleVersion) : std::string("0");
}

std::string osVersionValue(long major, long minor, long patch, const Text& build) {
  return "Mac OS X " + std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(patch) + " (" + validUtf8(textOf(build)) + ")";
}

size_t imageColumnLength(std::string_view name) {
  if (name.size() <= kImageColumnWidth) return name.size();
  // The name is longer than 35 bytes here, so name[35], the first byte cut off, can be read. If a
  // two-byte character fills bytes 34 and 35, name[35] is a continuation byte and the length drops
  // to 34.
  size_t length = kImageColumnWidth;
  // Back to the start of the character the width falls in.
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  return length;
}

namespace {

// Context: signal handler.
void put(char* out, size_t& at, std::string_view text) {
  // The caller must have room for the whole text, since no capacity is passed in.
  std::memcpy(out + at, text.data(), text.size());
  at += text.size();
}

// "0x" and sixteen hexadecimal digits.
// Context: signal handler.
void putHex16(char* out, size_t& at, uint64_t value) {
  put(out, at, "0x");
  // Starts at the top four bits and keeps leading zeros, so the text is 18 bytes for any value.
  for (int shift = 60; shift >= 0; shift -= 4)
    out[at++] = "0123456789abcdef"[(value >> shift) & 0xF];
}

}  // namespace

size_t faultExceptionType(int signal, char* out) {
  std::string_view type = "EXC_CRASH";  // SIGABRT, SIGSYS
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      type = "EXC_BAD_ACCESS";
      break;
    case SIGILL:
      type = "EXC_BAD_INSTRUCTION";
      break;
    case SIGFPE:
      type = "EXC_ARITHMETIC";
      break;
    case SIGTRAP:
      type = "EXC_BREAKPOINT";
      break;
    default:
      break;
  }
  size_t at = 0;
  put(out, at, type);
  put(out, at, " (");
  if (const char* abbreviation = sigabbrev_np(signal)) {
    put(out, at, "SIG");
    // The abbreviation comes without its "SIG". Capped at 16 characters, the longest result is 19
    // + 2 + 3 + 16 + 1 = 41 bytes, inside the 64 the caller provides.
    put(out, at, std::string_view(abbreviation).substr(0, 16));
  } else {
    char digits[16];
    size_t length = 0;
    unsigned value = signal < 0 ? 0u : static_cast<unsigned>(signal);
    // Digits come out lowest first and are copied back in reverse: 34 is stored as '4', '3' and
    // written "34". The body runs at least once, so 0 still gives a digit.
    do {
      digits[length++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (length > 0) out[at++] = digits[--length];
  }
  put(out, at, ")");
  return at;
}

size_t faultExceptionCodes(int signal, int code, uint64_t address, char* out) {
  size_t at = 0;
  if (signal == SIGSEGV || signal == SIGBUS) {
    // The address was mapped but not for this access, or (SIGBUS) the access itself was wrong.
    const bool protection = signal == SIGSEGV ? code == SEGV_ACCERR || code == SEGV_PKUERR
                                              : code > 0 && code != BUS_ADRERR;
    put(out, at, protection ? "KERN_PROTECTION_FAILURE at " : "KERN_INVALID_ADDRESS at ");
    putHex16(out, at, address);
    return at;
  }
  // Codes of zero or below mark signals sent by a process. Without the clamp, -6 would be
  // sign-extended and print as 0xFFFFFFFFFFFFFFFA.
  putHex16(out, at, code > 0 ? static_cast<uint64_t>(code) : 0);
  put(out, at, ", ");
  putHex16(out, at, address);
  return at;
}

const char* publisherName(pid_t pid, const char* readName, bool exists) {
  if (pid == 0) return "PID Is Zero";
  if (readName != nullptr && readName[0] != '\0') return readName;
  return exists ? "Could Not Get Process Name" : "PID Does Not Exist";
}

}  // namespace report_layout
