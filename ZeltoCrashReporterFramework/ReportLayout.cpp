/*
 * Turns facts about processes, versions and signal senders into the text pieces of a report.
 * Functions returning std::string allocate; the others hand back views, lengths or pointers, so
 * they can run once threads are stopped.
 */
#include "ZeltoCrashReporterFramework/ReportLayout.h"

namespace report_layout {

std::string_view headerKey(HeaderKey key) {
  // The order must match HeaderKey, whose values index this table.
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
  return key >= 0 && key < kHeaderKeyCount ? kKeys[key] : std::string_view();
}

std::string processValue(std::string_view name, long pid) {
  return validUtf8(name) + " [" + std::to_string(pid) + "]";
}

std::string parentProcessValue(const Text& executableOrName, long pid) {
  if (pid == -1) return "-1";
  // "/Applications/Foo" gives "Foo"; a name without a slash is kept whole.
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
  // The byte after the cut decides: with 34 ASCII bytes and then a two-byte character, byte 35 is
  // a continuation byte, so the length drops to 34.
  size_t length = kImageColumnWidth;
  // Back to the start of the character the width falls in.
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  return length;
}

const char* publisherName(pid_t pid, const char* readName, bool exists) {
  // Tested first, so a name passed with pid 0 is ignored. Otherwise the result may be `readName`
  // itself, whose buffer must outlive its use.
  if (pid == 0) return "PID Is Zero";
  if (readName != nullptr && readName[0] != '\0') return readName;
  return exists ? "Could Not Get Process Name" : "PID Does Not Exist";
}

}  // namespace report_layout
