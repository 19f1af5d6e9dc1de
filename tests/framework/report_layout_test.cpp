// The rules both kinds of report share: the sender's name and the frame line's image column.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "ZeltoCrashReporterFramework/ReportLayout.h"

namespace {

// Pid 0 overrides everything else, so a readable name such as "swapper" is dropped. For other pids
// a non-empty name is used as read. Null and "" count alike as unread, and the exists flag then
// picks between the two messages.
TEST(ReportLayout, NamesTheSenderOfASignalAlikeForBothReports) {
  struct Case {
    pid_t pid;
    const char* readName;
    bool exists;
    const char* name;
  } const cases[] = {
      {0, nullptr, false, "PID Is Zero"},       // the kernel: a fault, or a signal it sent
      {0, "swapper", true, "PID Is Zero"},      // pid 0 has no name worth showing
      {42, "bash", true, "bash"},
      {42, nullptr, true, "Could Not Get Process Name"},
      {42, "", true, "Could Not Get Process Name"},
      {42, nullptr, false, "PID Does Not Exist"},
  };
  for (const Case& c : cases) {
    // The null check is needed because building a std::string from a null pointer is undefined.
    SCOPED_TRACE(std::to_string(c.pid) + "/" + (c.readName ? c.readName : "null"));
    EXPECT_STREQ(report_layout::publisherName(c.pid, c.readName, c.exists), c.name);
  }
}

// The limit is 35 bytes, not characters, and a character that would cross it is left out whole.
// With 34 letters and a two-byte é the name has 36 bytes, so the column keeps 34; with 33 letters
// the é ends exactly at 35 and stays.
TEST(ReportLayout, CutsTheImageColumnAtACharacterBoundary) {
  const std::string ascii35(35, 'a');
  struct Case {
    std::string name;
    size_t length;
  } const cases[] = {
      {"libc.so.6", 9},
      {ascii35, 35},
      {ascii35 + "b", 35},
      {std::string(34, 'a') + "\xC3\xA9", 34},       // é would end at byte 36
      {std::string(33, 'a') + "\xC3\xA9" + "x", 35},  // é ends at byte 35
      {std::string(33, 'a') + "\xE2\x82\xAC", 33},   // € would end at byte 36
      {std::string(32, 'a') + "\xF0\x9F\x98\x80", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report_layout::imageColumnLength(c.name), c.length);
  }
}

// Each invalid byte here becomes EF BF BD, the UTF-8 form of U+FFFD, so a stray byte in a name
// cannot spoil the report's encoding.
TEST(ReportLayout, ValuesFromAProcesssFactsAreValidUtf8) {
  EXPECT_EQ(report_layout::processValue("host", 42), "host [42]");
  EXPECT_EQ(report_layout::processValue("h\xFFst", 42), "h\xEF\xBF\xBDst [42]");
  struct Case {
    Text parent;
    long pid;
    const char* value;
  } const cases[] = {
      {"/usr/bin/bash", 7, "bash [7]"},
      {"sshd", 7, "sshd [7]"},  // another user's process: its name only
      {"/opt/b\xC3in/x\xC3", 7, "x\xEF\xBF\xBD [7]"},
      {std::nullopt, 7, "(null) [7]"},
      {"/sbin/init", -1, "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Only the last path component counts, so the bad byte in the folder "b\xC3in" leaves no
    // trace. A pid of -1 drops the name as well, leaving a bare "-1".
    EXPECT_EQ(report_layout::parentProcessValue(c.parent, c.pid), c.value);
  }
  EXPECT_EQ(report_layout::versionValue(Text("1.2")), "1.2");
  // An empty version reads "0" just like an absent one, whereas an absent parent or kernel text is
  // written as "(null)".
  EXPECT_EQ(report_layout::versionValue(Text("")), "0");
  EXPECT_EQ(report_layout::versionValue(std::nullopt), "0");
  EXPECT_EQ(report_layout::versionValue(Text("1\x80")), "1\xEF\xBF\xBD");
  EXPECT_EQ(report_layout::osVersionValue(6, 1, 0, Text("#1 SMP")), "Mac OS X 6.1.0 (#1 SMP)");
  EXPECT_EQ(report_layout::osVersionValue(6, 1, 0, std::nullopt), "Mac OS X 6.1.0 ((null))");
}

TEST(ReportLayout, KeysComeInTheReportsOrder) {
  EXPECT_EQ(report_layout::headerKey(report_layout::kProcess), "Process");
  EXPECT_EQ(report_layout::headerKey(report_layout::kExceptionCodes), "Exception Codes");
  EXPECT_EQ(report_layout::headerKey(report_layout::kPublisherProcessName),
            "Publisher Process Name");
  EXPECT_EQ(report_layout::headerKey(report_layout::kThreadCount), "Thread Count");
  // The count lies one past the last key, and asking for it must give an empty key.
  EXPECT_EQ(report_layout::headerKey(report_layout::kHeaderKeyCount), "");
}

}  // namespace
