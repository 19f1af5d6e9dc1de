// The rules both kinds of report share: the sender's name and the frame line's image column.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "ZeltoCrashReporterFramework/ReportLayout.h"

namespace {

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
    SCOPED_TRACE(std::to_string(c.pid) + "/" + (c.readName ? c.readName : "null"));
    EXPECT_STREQ(report_layout::publisherName(c.pid, c.readName, c.exists), c.name);
  }
}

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

TEST(ReportLayout, KeysComeInTheReportsOrder) {
  EXPECT_EQ(report_layout::headerKey(report_layout::kProcess), "Process");
  EXPECT_EQ(report_layout::headerKey(report_layout::kExceptionCodes), "Exception Codes");
  EXPECT_EQ(report_layout::headerKey(report_layout::kPublisherProcessName),
            "Publisher Process Name");
  EXPECT_EQ(report_layout::headerKey(report_layout::kThreadCount), "Thread Count");
  EXPECT_EQ(report_layout::headerKey(report_layout::kHeaderKeyCount), "");
}

}  // namespace
