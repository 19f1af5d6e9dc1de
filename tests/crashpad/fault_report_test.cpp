// The pieces of a fault report that the crash scenarios do not reach: the exception names of
// every fault signal, the frame text in its edge cases, the application name taken from the dump
// folder, and how the report file is created in a folder others may have prepared.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ZeltoCrashReporterFramework/ReportName.h"
#include "crashpad/handler/FaultReport.h"
#include "tests/support/Scenario.h"

namespace fs = std::filesystem;
using zcrtest::Scenario;

namespace {

// The type follows from the signal alone, while the codes also take the signal code and address.
// For SIGSEGV and SIGBUS they are a KERN_ name and the address in 16 hex digits; for the other
// signals, two such numbers, the code and the address. FPE_INTDIV is 1, so that row starts with
// 0x0000000000000001. SI_TKILL is negative, and the SIGABRT row expects 0 for it, not a
// sign-extended number.
TEST(FaultReport, NamesEachFaultAsTheReportsPlatformDoes) {
  struct Case {
    int signal, code;
    uint64_t address;
    const char* type;
    const char* codes;
  } const cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0x10, "EXC_BAD_ACCESS (SIGSEGV)",
       "KERN_INVALID_ADDRESS at 0x0000000000000010"},
      {SIGSEGV, SEGV_ACCERR, 0x7f0000001000, "EXC_BAD_ACCESS (SIGSEGV)",
       "KERN_PROTECTION_FAILURE at 0x00007f0000001000"},
      {SIGSEGV, SI_USER, 0, "EXC_BAD_ACCESS (SIGSEGV)",
       "KERN_INVALID_ADDRESS at 0x0000000000000000"},
      {SIGBUS, BUS_ADRERR, 0x2000, "EXC_BAD_ACCESS (SIGBUS)",
       "KERN_INVALID_ADDRESS at 0x0000000000002000"},
      {SIGBUS, BUS_ADRALN, 0x2001, "EXC_BAD_ACCESS (SIGBUS)",
       "KERN_PROTECTION_FAILURE at 0x0000000000002001"},
      {SIGILL, ILL_ILLOPN, 0x401000, "EXC_BAD_INSTRUCTION (SIGILL)",
       "0x0000000000000002, 0x0000000000401000"},
      {SIGFPE, FPE_INTDIV, 0x401000, "EXC_ARITHMETIC (SIGFPE)",
       "0x0000000000000001, 0x0000000000401000"},
      {SIGTRAP, TRAP_BRKPT, 0, "EXC_BREAKPOINT (SIGTRAP)",
       "0x0000000000000001, 0x0000000000000000"},
      {SIGABRT, SI_TKILL, 0, "EXC_CRASH (SIGABRT)", "0x0000000000000000, 0x0000000000000000"},
      {SIGSYS, 1, 0x401000, "EXC_CRASH (SIGSYS)", "0x0000000000000001, 0x0000000000401000"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its numbers, as the expectations alone do not show the signal: on
    // Linux the first row is "11/1".
    SCOPED_TRACE(std::to_string(c.signal) + "/" + std::to_string(c.code));
    EXPECT_EQ(crashvault::exceptionType(c.signal), c.type);
    EXPECT_EQ(crashvault::exceptionCodes(c.signal, c.code, c.address), c.codes);
  }
}

// The columns are an index padded to three places, a space, the image padded to 35, a space and
// the address. Index 3 therefore takes four characters with its space, and 1000 pushes the rest
// one further right instead of being cut.
TEST(FaultReport, FrameTextMatchesTheTerminationReportsAndAddsTheLineWhereKnown) {
  crashvault::Frame named;
  named.pc = 0x55d0c0a0b1c2;
  named.image = "fault_host";
  named.symbol = "foo::bar()";
  named.offset = 18;
  named.file = "bar.cpp";
  named.line = 42;
  EXPECT_EQ(
      crashvault::frameLine(3, named),
      "3   fault_host                          0x000055d0c0a0b1c2 foo::bar() + 18 (bar.cpp:42)");

  // Without a symbol the image name stands in its place, cut to the same 35 characters as in the
  // column, and the file and line are left out with their parentheses.
  crashvault::Frame unnamed = named;  // no symbol, no line: the image and its offset
  unnamed.symbol.clear();
  unnamed.file.clear();
  // The offset is printed in decimal: 0x1c2 is 256 + 192 + 2 = 450.
  unnamed.offset = 0x1c2;
  unnamed.image = std::string(40, 'x');
  EXPECT_EQ(
      crashvault::frameLine(1000, unnamed),
      "1000 " + std::string(35, 'x') + " 0x000055d0c0a0b1c2 " + std::string(35, 'x') + " + 450");

  // Names that are not UTF-8 are repaired, and the image column is cut without splitting a
  // character, as in the termination reports.
  crashvault::Frame odd = named;
  // The column is measured in bytes: 33 letters and the two bytes of the accented letter make
  // exactly 35, so the letter stays whole and just ".so" is cut.
  odd.image = std::string(33, 'l') + "\xC3\xA9.so";
  // 0xFF cannot occur in UTF-8, so this one byte becomes the three-byte replacement character EF
  // BF BD; its neighbours stay.
  odd.symbol = "f\xFFg";
  odd.file = "b\xFE.cpp";
  EXPECT_EQ(crashvault::frameLine(0, odd),
            "0   " + std::string(33, 'l') + "\xC3\xA9 0x000055d0c0a0b1c2 f\xEF\xBF\xBDg + 18 "
            "(b\xEF\xBF\xBD.cpp:42)");
  // One letter more and the accented one would end at byte 36. It is dropped whole, leaving 34
  // bytes, so the column gets one space of padding before the separating one.
  odd.image = std::string(34, 'l') + "\xC3\xA9.so";
  odd.symbol.clear();
  odd.file.clear();
  EXPECT_EQ(crashvault::frameLine(0, odd), "0   " + std::string(34, 'l') +
                                                "  0x000055d0c0a0b1c2 " + std::string(34, 'l') +
                                                " + 18");

  crashvault::Frame nowhere;
  nowhere.pc = 0x10;
  EXPECT_EQ(crashvault::frameLine(0, nowhere),
            "0   ???                                 0x0000000000000010 0x0 + 16");
}

TEST(FaultReport, TakesTheApplicationNameFromTheDumpFolder) {
  EXPECT_EQ(crashvault::applicationName("/h/Library/Logs/Zelto/CrashPadDumps/My App/1.0/2/77", "x"),
            "My App");
  // A trailing slash must not count as a level of its own, or the name would be taken one folder
  // too low.
  EXPECT_EQ(crashvault::applicationName("/h/CrashPadDumps/My App/1.0/2/77/", "x"), "My App");
  // Nothing stands above the three last folders here, so the second argument is returned.
  EXPECT_EQ(crashvault::applicationName("/1.0/2/77", "fallback"), "fallback");
  // The apostrophe is dropped, while the space and the slash become hyphens; a slash could not be
  // part of a file name.
  EXPECT_EQ(reportHostName("Ann's Mac/Pro"), "Anns-Mac-Pro");
}

// GoogleTest builds a new fixture for each test, so each has its own Scenario. The tests use its
// work() folder and file helpers and do not start the host.
class ReportFile : public ::testing::Test {
 protected:
  ReportFile() : s("plain_host") {}
  Scenario s;
};

TEST_F(ReportFile, NeverWritesThroughALinkAtItsNameAndTakesTheNextFreeName) {
  const std::string folder = s.work() + "/dumps";
  const std::string victim = s.work() + "/victim";
  Scenario::writeFile(victim, "keep");
  fs::create_directories(folder);
  fs::create_symlink(victim, folder + "/r.crash");
  EXPECT_EQ(crashvault::publishReport(folder, "r", ".crash", "report"), folder + "/r-2.crash");
  EXPECT_EQ(Scenario::read(victim), "keep");
  // The link itself must survive too: replacing it by a rename would leave the victim's text
  // intact and so pass the check above.
  EXPECT_TRUE(fs::is_symlink(folder + "/r.crash"));
  EXPECT_EQ(Scenario::read(folder + "/r-2.crash"), "report");
  // No temporary left.
  EXPECT_EQ(Scenario::list(folder), (std::vector<std::string>{"r-2.crash", "r.crash"}));
}

// A name counts as free when both its report and its image record are absent: r has the first, r-2
// the second, so both new files become r-3 and stay a pair.
TEST_F(ReportFile, AReportAndItsImageRecordTakeTheFirstNameFreeForBoth) {
  const std::string folder = s.work() + "/dumps";
  fs::create_directories(folder);
  Scenario::writeFile(folder + "/r.ips", "first");
  Scenario::writeFile(folder + "/r-2.images.json", "orphan");  // its name is taken all the same
  const std::string path = crashvault::publishReport(folder, "r", ".ips", "third", "{}");
  EXPECT_EQ(path, folder + "/r-3.ips");
  EXPECT_EQ(Scenario::read(folder + "/r-3.images.json"), "{}");
  EXPECT_EQ(Scenario::read(folder + "/r.ips"), "first");
  EXPECT_EQ(Scenario::read(folder + "/r-2.images.json"), "orphan");
  // Two files prepared and two published; a fifth would be a leftover temporary.
  EXPECT_EQ(Scenario::list(folder).size(), 4u);
  EXPECT_EQ(crashvault::companionPath(path, ".images.json"), folder + "/r-3.images.json");
  // A dot in a folder's name is no extension, so the suffix is appended to r instead of replacing
  // everything after "/a".
  EXPECT_EQ(crashvault::companionPath("/a.b/r", ".dmp"), "/a.b/r.dmp");
}

TEST_F(ReportFile, IsNeverWritableByOthersWhateverTheUmask) {
  // With no umask to trim them, the mode bits seen below are those publishReport chose. Under the
  // common 022, a file created with 0666 would pass as well. The folders do not exist yet, so it
  // has to create them too.
  const mode_t previous = umask(0);
  const std::string written =
      crashvault::publishReport(s.work() + "/new/folder", "r", ".crash", "report", "{}");
  // The umask belongs to the whole process, so it is restored before the first ASSERT, which would
  // leave the function and pass 0 on to later tests.
  umask(previous);
  ASSERT_FALSE(written.empty());
  for (const char* name : {"/new/folder/r.crash", "/new/folder/r.images.json"}) {
    struct stat info {};
    ASSERT_EQ(stat((s.work() + name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << name;
  }
}

TEST_F(ReportFile, RefusesADumpFolderThatIsALink) {
  fs::create_directories(s.work() + "/elsewhere");
  fs::create_symlink(s.work() + "/elsewhere", s.work() + "/dumps");
  EXPECT_EQ(crashvault::publishReport(s.work() + "/dumps", "r", ".crash", "report"), "");
  EXPECT_LT(crashvault::announceReport(s.work() + "/dumps"), 0);
  EXPECT_TRUE(Scenario::list(s.work() + "/elsewhere").empty());
}

// Whether a writer lives is told by the marker's lock, never by the pid it holds: namespaces and
// wrapped ids give a dead writer's pid to a living process.
TEST_F(ReportFile, TheAnnouncementIsLockedWhileItLivesAndReplacesOnlyAnUnlockedOne) {
  const std::string folder = s.work() + "/dumps";
  const std::string marker = folder + "/.in-progress";
  const std::string own = std::to_string(getpid());
  const auto lockedElsewhere = [&] {
    const int fd = open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    const bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) close(fd);
    return locked;
  };
  struct Case {
    const char* name;
    std::string before;  // "" : no marker
    bool held;           // another writer holds its lock
    bool announced;
  };
  const std::vector<Case> cases{
      {"none", "", false, true},
      {"unlocked, naming a living process", std::to_string(getppid()), false, true},
      {"unlocked garbage", "x", false, true},
      {"locked by a living writer", "1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    int holder = -1;
    if (!c.before.empty()) Scenario::writeFile(marker, c.before);
    if (c.held) {
      holder = open(marker.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    const int announcement = crashvault::announceReport(folder);
    EXPECT_EQ(announcement >= 0, c.announced);
    if (c.announced) {
      EXPECT_EQ(Scenario::read(marker), own);
      EXPECT_TRUE(lockedElsewhere());
      struct stat info {};
      ASSERT_EQ(stat(marker.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0644u);
      crashvault::withdrawAnnouncement(folder, announcement);
      EXPECT_FALSE(fs::exists(marker));
    } else {
      EXPECT_EQ(Scenario::read(marker), c.before);
    }
    if (holder >= 0) close(holder);
  }
}

}  // namespace

// CrashHandler of a root host writes into a user's dump folder: the report and its image record
// are the folder owner's, as the library's own reports are, and no link the user planted above
// the folder is followed into a folder only root may write.
TEST_F(ReportFile, ARootHandlersReportIsTheFolderOwnersAndNoPlantedLinkIsFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  const std::string home = s.work() + "/home";
  const std::string folder = home + "/CrashPadDumps/app";
  fs::create_directories(folder);
  for (const std::string& path : {home, home + "/CrashPadDumps", folder}) {
    ASSERT_EQ(chown(path.c_str(), kUser, kGroup), 0) << path;
  }
  const std::string written = crashvault::publishReport(folder, "r", ".crash", "report", "{}");
  ASSERT_EQ(written, folder + "/r.crash");
  for (const std::string& path : {written, folder + "/r.images.json"}) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, kUser) << path;
    EXPECT_EQ(info.st_gid, kGroup) << path;
  }

  // The user swaps a link to a root-only folder in for the folder above the dump folder.
  const std::string rootOnly = s.work() + "/root-only";
  fs::create_directories(rootOnly + "/app");
  fs::rename(home + "/CrashPadDumps", s.work() + "/moved");
  fs::create_symlink(rootOnly, home + "/CrashPadDumps");
  EXPECT_EQ(crashvault::publishReport(folder, "r", ".crash", "report", "{}"), "");
  EXPECT_LT(crashvault::announceReport(folder), 0);
  EXPECT_TRUE(Scenario::list(rootOnly + "/app").empty());
}
