// The report's line appender, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ZeltoCrashReporterFramework/CrashReport.h"
#include "platform/storage/Files.h"
#include "tests/support/EarlyHome.h"
#include "tests/support/TemporaryFolder.h"

namespace fs = std::filesystem;

namespace {

// Checks the exact bytes the line appender leaves in a report, and that it writes nothing without
// a path. Each table case sets the global signal_report.report_path, calls beginReportWriting, may
// put earlier content in place with startReportAfresh, appends its keys and values, and reads the
// file back after endReportWriting. The second test calls the appender directly, with an absent
// and then an empty path.
struct Case {
  const char* name;
  std::optional<std::string> before;  // nothing: no file
  std::vector<std::pair<Text, Text>> calls;
  std::string after;
};

TEST(CrashLogAppender, WritesEachLineExactly) {
  const Case cases[] = {
      {"empty file gets a leading newline", "", {{"Path", "/x"}}, "\nPath:      /x"},
      {"Process starts afresh", "old\ncontent", {{"Process", "a [1]"}}, "Process:      a [1]"},
      {"process in lower case appends", "old", {{"process", "a [1]"}}, "old\nprocess:      a [1]"},
      {"missing file gets one blank", std::nullopt, {{"Path", "/x"}}, "Path: /x"},
      {"lines separated, no newline at the end",
       "Process:      a [1]",
       {{"Report Version", "12"}, {"Signal Number", "15"}},
       "Process:      a [1]\nReport Version:      12\nSignal Number:      15"},
      {"value ending in a newline leaves an empty line",
       "Process:      a [1]",
       {{"Thread Count", "3\n"}, {"Thread 0", ""}},
       "Process:      a [1]\nThread Count:      3\n\nThread 0:      "},
      {"absent value", "x", {{"Version", std::nullopt}}, "x\nVersion:      (null)"},
  };
  const zcrtest::TemporaryFolder folder("zcr-appender");
  const std::string dir = folder.path();
  folder.becomeHome();  // the logger looks for its marker under $HOME
  int serial = 0;
  for (const auto& c : cases) {
    // A new name for each case, so a report published by an earlier one cannot trip the check that
    // nothing exists yet.
    const std::string path = dir + "/report" + std::to_string(serial++) + ".crash";
    signal_report.report_path = path;
    beginReportWriting();
    // An empty string and no value differ: "" starts an empty report, whose first line then gets a
    // leading newline, while no value skips the start and makes the appender log that the file
    // doesn't exist.
    if (c.before) {
      ASSERT_TRUE(startReportAfresh({*c.before}));
    }
    for (const auto& [key, value] : c.calls) ZeltoCrashReporterAddDataToCrashLog(key, value);
    EXPECT_FALSE(platform::pathExists(path)) << c.name << ": published before its end";
    EXPECT_TRUE(endReportWriting()) << c.name;
    // readFile gives an optional, so a report that is missing fails here too.
    EXPECT_EQ(platform::readFile(path), c.after) << c.name;
    if (!c.before) {
      const auto log = zcrtest::clientLogMessages();
      EXPECT_NE(std::find(log.begin(), log.end(),
                          "[ERROR] ZeltoCrashReporterAddDataToCrashLog: File doesn't exist " + path),
                log.end());
    }
  }
}

TEST(CrashLogAppender, NoReportPathWritesNothing) {
  const zcrtest::TemporaryFolder folder("zcr-appender");
  const std::string dir = folder.path();
  folder.becomeHome();
  fs::create_directories(dir + "/Library");  // made by the logger's first look for its marker
  fs::current_path(dir);
  for (const Text& path : {Text(), Text("")}) {
    signal_report.report_path = path;
    ZeltoCrashReporterAddDataToCrashLog("Path", "/x");
  }
  // The one entry allowed is Library. The folder is also the working directory, so a file created
  // under a relative name would be counted.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  const auto log = zcrtest::clientLogMessages();
  // One line for each of the two calls.
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "[INFO] ZeltoCrashReporterAddDataToCrashLog: Crash log path not found"),
            2);
}

}  // namespace
