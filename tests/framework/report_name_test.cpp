// Report names: the plain name when it is free, the first free suffix otherwise, and nothing
// already there (a file, a link, a folder) ever replaced or followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "ZeltoCrashReporterFramework/ReportName.h"
#include "platform/storage/Files.h"
#include "tests/support/TemporaryFolder.h"

namespace fs = std::filesystem;

namespace {

// Checks how reports get their file names, mostly against one shared table of folders where some
// names are already taken. Each case is planted in a fresh temporary folder, a report is then
// created through publishReport in one test and createReportExclusively in another, and the
// planted entries are compared with what was put there. The links' target lives in a separate
// folder owned by the fixture, so a write that went through a link shows up as changed target
// content. Two further tests work without the table: one on building a candidate name, one on
// starting from a later suffix.
constexpr const char* kStem = "App_2026-12-26_2_host";

enum class Planted { File, Link, DanglingLink, Folder };

struct Case {
  const char* name;
  // Each string is appended to kStem, so ".ips" takes the plain name and "-3.ips" the third
  // candidate.
  std::vector<std::pair<std::string, Planted>> planted;
  std::string expected;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"free name kept", {}, "App_2026-12-26_2_host.ips"},
      {"taken by a report", {{".ips", Planted::File}}, "App_2026-12-26_2_host-2.ips"},
      {"taken by a link", {{".ips", Planted::Link}}, "App_2026-12-26_2_host-2.ips"},
      {"taken by a dangling link",
       {{".ips", Planted::DanglingLink}},
       "App_2026-12-26_2_host-2.ips"},
      {"taken by a folder", {{".ips", Planted::Folder}}, "App_2026-12-26_2_host-2.ips"},
      {"first free suffix",
       {{".ips", Planted::File}, {"-2.ips", Planted::File}, {"-3.ips", Planted::Link}},
       "App_2026-12-26_2_host-4.ips"},
      {"a gap is filled",
       {{".ips", Planted::File}, {"-3.ips", Planted::File}},
       "App_2026-12-26_2_host-2.ips"},
      {"other extensions do not count",
       {{".crash", Planted::File}, {".hang", Planted::File}},
       "App_2026-12-26_2_host.ips"},
  };
  return table;
}

// Plants the case's things in `dir`; a link points at `target`, which must stay untouched.
void plant(const std::string& dir, const Case& c, const std::string& target) {
  // A failed ASSERT returns from this function only; the calling test carries on with a folder
  // that is not fully planted.
  for (const auto& [suffix, what] : c.planted) {
    const std::string path = dir + "/" + kStem + suffix;
    switch (what) {
      case Planted::File:
        // The content carries the suffix, so two planted files that changed places would be
        // noticed as well.
        ASSERT_TRUE(platform::writeFileAtomically(path, "earlier " + suffix));
        break;
      case Planted::Link:
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        break;
      case Planted::DanglingLink:
        // Nothing creates "nowhere". An open that followed this link with O_CREAT would make it,
        // which expectUntouched looks for.
        ASSERT_EQ(symlink((dir + "/nowhere").c_str(), path.c_str()), 0);
        break;
      case Planted::Folder:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        break;
    }
  }
}

// Everything planted is as it was.
void expectUntouched(const std::string& dir, const Case& c, const std::string& target) {
  for (const auto& [suffix, what] : c.planted) {
    const std::string path = dir + "/" + kStem + suffix;
    if (what == Planted::File) {
      EXPECT_EQ(platform::readFile(path).value_or("?"), "earlier " + suffix) << c.name;
    } else if (what == Planted::Folder) {
      // symlink_status looks at the entry itself, so a link to a directory put in the folder's
      // place does not pass for the folder.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(path))) << c.name;
    } else {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path))) << c.name;
    }
  }
  EXPECT_EQ(platform::readFile(target).value_or("?"), "target") << c.name;
  EXPECT_FALSE(fs::exists(dir + "/nowhere")) << c.name;
}

class ReportNames : public ::testing::Test {
 protected:
  void SetUp() override {
    target = outside.path() + "/target";
    ASSERT_TRUE(platform::writeFileAtomically(target, "target"));
  }
  zcrtest::TemporaryFolder outside{"zcr-name-target"};
  std::string target;
};

}  // namespace

TEST(ReportNameCandidate, SuffixesAndRoom) {
  char out[64];
  // The result is the length without the NUL: "a.ips" gives 5.
  EXPECT_EQ(reportNameCandidate("a", ".ips", 1, out, sizeof out), 5u);
  EXPECT_STREQ(out, "a.ips");
  // Indexes 0 and 1 both mean the plain name; numbering starts at "-2".
  EXPECT_EQ(reportNameCandidate("a", ".ips", 0, out, sizeof out), 5u);
  EXPECT_STREQ(out, "a.ips");
  EXPECT_EQ(reportNameCandidate("a", ".ips", 2, out, sizeof out), 7u);
  EXPECT_STREQ(out, "a-2.ips");
  EXPECT_EQ(reportNameCandidate("a", ".dmp", 1234, out, sizeof out), 10u);
  EXPECT_STREQ(out, "a-1234.dmp");
  EXPECT_EQ(reportNameCandidate("a", ".ips", 10, out, 8), 0u);  // "a-10.ips" and its NUL
  EXPECT_EQ(reportNameCandidate("a", ".ips", 10, out, 9), 8u);
}

TEST_F(ReportNames, PublishTakesTheFirstFreeNameAndReplacesNothing) {
  for (const Case& c : cases()) {
    const zcrtest::TemporaryFolder folder("zcr-name");
    const std::string dir = folder.path();
    plant(dir, c, target);
    const int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    // Probed before anything is published, so the index that publishReport returns can be compared
    // with it: with ".ips", "-2.ips" and "-3.ips" taken, both must be 4.
    const unsigned free = firstFreeReportName(dirFd, kStem, ".ips");
    ASSERT_TRUE(platform::writeFileAtomically(dir + "/.report.tmp", "new report"));
    // Room for the longest name a folder entry may have, plus the NUL.
    char chosen[NAME_MAX + 1];
    const unsigned index =
        publishReport(dirFd, ".report.tmp", kStem, ".ips", 1, chosen, sizeof chosen);
    close(dirFd);
    EXPECT_EQ(index, free) << c.name;
    EXPECT_EQ(std::string(chosen), c.expected) << c.name;
    EXPECT_EQ(platform::readFile(dir + "/" + c.expected).value_or("?"), "new report") << c.name;
    // The temporary name must be gone after publishing. symlink_status keeps a leftover link from
    // passing as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/.report.tmp"))) << c.name;
    expectUntouched(dir, c, target);
  }
}

TEST_F(ReportNames, ExclusiveCreationTakesTheFirstFreeName) {
  for (const Case& c : cases()) {
    const zcrtest::TemporaryFolder folder("zcr-name");
    const std::string dir = folder.path();
    plant(dir, c, target);
    const int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    char chosen[NAME_MAX + 1];
    // The caller passes just the access mode and permissions; creating the file without replacing
    // anything is the function's part.
    const int fd =
        createReportExclusively(dirFd, kStem, ".ips", 1, O_WRONLY, 0644, chosen, sizeof chosen);
    close(dirFd);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(std::string(chosen), c.expected) << c.name;
    EXPECT_EQ(platform::readFile(dir + "/" + c.expected).value_or("?"), "new") << c.name;
    expectUntouched(dir, c, target);
  }
}

TEST_F(ReportNames, PublishStartsWhereThePreparationLeftOff) {
  const zcrtest::TemporaryFolder folder("zcr-name");
  const std::string dir = folder.path();
  const int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  ASSERT_TRUE(platform::writeFileAtomically(dir + "/.t", "x"));
  char chosen[NAME_MAX + 1];
  // The folder holds no report, so the plain name and "-2" are free; starting at 3 must still give
  // "-3".
  EXPECT_EQ(publishReport(dirFd, ".t", kStem, ".ips", 3, chosen, sizeof chosen), 3u);
  EXPECT_STREQ(chosen, "App_2026-12-26_2_host-3.ips");
  // A temporary file that is gone publishes nothing.
  EXPECT_EQ(publishReport(dirFd, ".t", kStem, ".ips", 1, chosen, sizeof chosen), 0u);
  // errno has to be read before another call can overwrite it. ".t" is missing because the first
  // publish used it up.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fs::exists(dir + "/" + kStem + ".ips"));
  close(dirFd);
}
