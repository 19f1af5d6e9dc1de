// The finisher's rules on a dump folder: a writer that lives (its announcement locked) is left
// alone; what a writer that ended left is cleared, a report it published is handed on once, and
// a record that names nothing it can finish, or names another file than its own, is dropped.
// Finishing a report from its minidump is shown by the fault scenarios (a sandbox that ends
// CrashHandler with its host, a CrashHandler killed after the release).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crashpad/finisher/Finisher.h"
#include "tests/support/Scenario.h"

namespace {

using zcrtest::Scenario;

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  bool writerLives;
  std::vector<std::string> finished;  // names handed on
  std::vector<std::string> left;      // the folder afterwards
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FinishFolder : public ::testing::TestWithParam<Case> {
 protected:
  Scenario s;
};

TEST_P(FinishFolder, ActsOnlyForAWriterThatEnded) {
  const Case& c = GetParam();
  const std::string folder = s.work() + "/dumps";
  for (const auto& [name, content] : c.files) Scenario::writeFile(folder + "/" + name, content);
  int holder = -1;
  if (c.writerLives) {
    holder = open((folder + "/.in-progress").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  }
  std::vector<std::string> handedOn;
  const auto finished =
      finisher::finishFolder(folder, [&](const std::string& report) { handedOn.push_back(report); });
  if (holder >= 0) close(holder);
  std::vector<std::string> expected;
  for (const std::string& name : c.finished) expected.push_back(folder + "/" + name);
  EXPECT_EQ(finished, expected);
  EXPECT_EQ(handedOn, expected);
  EXPECT_EQ(Scenario::list(folder), c.left);
}

const Case kCases[] = {
    {"WriterLives",
     {{".in-progress", "1"}, {".unfinished.r", "r\n.ips\nProcess:      x"}, {".minidump.0f", ""}},
     true,
     {},
     {".in-progress", ".minidump.0f", ".unfinished.r"}},
    {"WriterEndedAfterPublishing",
     {{".in-progress", "1"},
      {".unfinished.r", "r\n.ips\nProcess:      x"},
      {".minidump.0f", ""},
      {"r.ips", "report"},
      {"r.dmp", ""}},
     false,
     {"r.ips"},
     {"r.dmp", "r.ips"}},
    {"NothingToFinishFrom",
     {{".unfinished.r", "r\n.ips\nProcess:      x"}},
     false,
     {},
     {}},
    {"ARecordNamingAnotherFile",
     {{".unfinished.r", "../elsewhere\n.ips\nProcess:      x"}, {"r.dmp", ""}},
     false,
     {},
     {"r.dmp"}},
    {"AnUnknownExtension",
     {{".unfinished.r", "r\n.sh\nProcess:      x"}, {"r.dmp", ""}},
     false,
     {},
     {"r.dmp"}},
};

INSTANTIATE_TEST_SUITE_P(Folders, FinishFolder, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
