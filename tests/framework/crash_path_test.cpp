// Watched signals on hosts that make the crash path hard: threads that allocate without pause on
// few malloc arenas, threads that block signals, more busy threads than cores, a hand-off file
// that is no plain file, odd umasks and a root host. Each run must end by the signal with a
// complete report, and nothing may be allocated on the dispatch thread between the callbacks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ZeltoCrashReporterFramework/ReportName.h"
#include "platform/session/SystemInfo.h"
#include "tests/support/SignalHost.h"

namespace fs = std::filesystem;
using namespace zcrtest;
using namespace std::chrono_literals;

namespace {

// The header, a section for every thread but `skipped` ones, and the image list ending in an
// empty line.
void expectCompleteReport(const std::vector<std::string>& report, int skipped,
                          const std::string& what) {
  ASSERT_FALSE(report.empty()) << what << ": no report";
  const int count = std::stoi(value(report, "Thread Count").value_or("0"));
  EXPECT_GT(count, skipped) << what;
  EXPECT_EQ(static_cast<int>(headings(report).size()), count - skipped) << what;
  const auto images = std::find(report.begin(), report.end(), "Binary Images:");
  ASSERT_NE(images, report.end()) << what;
  ASSERT_GE(report.end() - images, 3) << what;
  EXPECT_EQ(report.back(), "") << what;
  EXPECT_EQ(report[report.size() - 2].rfind("0x", 0), 0u) << what;
}

void setLogging(SignalHost& host, bool on) {
  const std::string marker = host.s.debugLogFolder() + "/generatecrlogornot.txt";
  if (on) {
    Scenario::writeFile(marker, "");
  } else {
    fs::remove(marker);
  }
}

// With the debug log on: waits until the dispatch has prepared the report ahead of the signal,
// so the initial handler stops the threads itself; without it the signal may come before, and
// the dispatch then prepares and stops them. True once prepared.
bool awaitPreparation(const SignalHost& host) {
  return Scenario::waitUntil(
      [&] {
        return has(host.log(),
                   "[INFO] ZeltoCrashReporterSignalHandler: the report is prepared ahead of a "
                   "signal");
      },
      10s);
}

bool stoppedInHandler(const SignalHost& host) {
  const auto log = host.log();
  return std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("ZeltoCrashReporterSignalHandler: the signal handler of thread ") !=
           std::string::npos;
  });
}

std::string handOffPath(const SignalHost& host) {
  return host.s.zeltoLogs() + "/pelumbraData_" + std::to_string(host.pid) + ".swlog";
}

}  // namespace

TEST(CrashPath, NothingIsAllocatedOnTheDispatchThreadBetweenTheCallbacks) {
  for (const bool logging : {true, false}) {
    const std::string what = logging ? "logging on" : "logging off";
    SignalHost host;
    setLogging(host, logging);
    host.start({"init", "enable:1:2", "pre-count", "threads:4", "alloc-threads:4"}, "spin");
    if (logging) {
      ASSERT_TRUE(awaitPreparation(host)) << what;
    }
    host.kill(SIGTERM);
    const Outcome outcome = host.finish();
    EXPECT_EQ(outcome.signal, SIGTERM) << what;
    const auto counts = linesStarting(host.out, "alloc:");
    ASSERT_EQ(counts.size(), 1u) << what << outcome.out;
    if (counts[0] == "alloc:none") GTEST_SKIP() << "no interposed allocator under a sanitizer";
    EXPECT_EQ(field(counts[0], 1), "0") << what << ": calls of the dispatch thread";
    EXPECT_EQ(field(counts[0], 2), "0") << what << ": calls of the stopped threads";
    expectCompleteReport(host.report(), 0, what);
    EXPECT_EQ(has(host.log(), "[INFO] Signal 15 is received"), logging) << what;
  }
}

// 64 threads that allocate without pause on 16 arenas: a stopped thread holds an arena's lock
// most of the time.
TEST(CrashPath, HostsAllocatingOnFewArenasGetACompleteReportEveryTime) {
  SignalHost host;
  for (int run = 0; run < 20; ++run) {
    const std::string what = "run " + std::to_string(run);
    // The last run's daemon and crash reporter have done (see the test below).
    ASSERT_TRUE(Scenario::waitUntil([&] { return host.s.processesFromHere().empty(); }, 30s))
        << what;
    setLogging(host, run % 2 == 0);
    host.start({"init", "enable:1:2", "alloc-threads:64"}, "spin",
               {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=16"}});
    if (run % 2 == 0) {
      ASSERT_TRUE(awaitPreparation(host)) << what;
    }
    host.kill(SIGTERM);
    const Outcome outcome = host.finish();
    ASSERT_EQ(outcome.signal, SIGTERM) << what << outcome.err;
    expectCompleteReport(host.report(), 0, what);
    if (run % 2 == 0) {
      EXPECT_TRUE(stoppedInHandler(host)) << what;
    }
  }
}

// Threads that cannot be stopped (every signal blocked) or cannot be captured (SIGUSR2 blocked)
// cost one short wait in all: their sections are skipped, and the SIGUSR2 ones stay stopped.
TEST(CrashPath, ThreadsThatBlockSignalsAreSkippedWithinOneBound) {
  SignalHost host;
  for (int run = 0; run < 20; ++run) {
    const std::string what = "run " + std::to_string(run);
    // The last run's daemon and crash reporter have done: their writes to the preference list
    // would make this run's preparation stale, and the handler would leave the stop to the
    // dispatch.
    ASSERT_TRUE(Scenario::waitUntil([&] { return host.s.processesFromHere().empty(); }, 30s))
        << what;
    host.start({"init", "enable:1:2", "pre", "block-all:32", "block-usr2:8", "threads:4"}, "spin");
    if (run % 2 == 0) {
      ASSERT_TRUE(awaitPreparation(host)) << what;
    }
    const auto sent = std::chrono::steady_clock::now();
    host.kill(SIGTERM);
    const Outcome outcome = host.finish();
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_EQ(outcome.signal, SIGTERM) << what << outcome.err;
    EXPECT_LT(took, 3s) << what;
    expectCompleteReport(host.report(), 40, what);
    if (run % 2 == 0) {
      EXPECT_TRUE(stoppedInHandler(host)) << what;
    }
    // Eleven counting threads: two of threads:4, the eight that block SIGUSR2, and main.
    EXPECT_EQ(linesStarting(host.out, "stalled:"),
              (std::vector<std::string>{"stalled:11/11", "stalled:11/11"}))
        << what;
  }
}

TEST(CrashPath, MoreBusyThreadsThanCoresAllStopForTheReport) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  SignalHost host;
  host.start({"init", "enable:1:2", "pre", "threads:" + std::to_string(4 * cores)}, "spin");
  ASSERT_TRUE(awaitPreparation(host));
  host.kill(SIGTERM);
  const Outcome outcome = host.finish();
  ASSERT_EQ(outcome.signal, SIGTERM) << outcome.err;
  expectCompleteReport(host.report(), 0, "");
  EXPECT_TRUE(stoppedInHandler(host));
  const std::string all = std::to_string(2 * cores + 1);
  EXPECT_EQ(linesStarting(host.out, "stalled:"),
            (std::vector<std::string>{"stalled:" + all + "/" + all, "stalled:" + all + "/" + all}));
}

// The hand-off file is read as the pre-handler left it, but only as a regular file and up to a
// bound: a FIFO would stall the report until its time bound, a link to an endless device would
// exhaust memory.
TEST(CrashPath, AHandOffFileThatIsNoPlainFileNeitherStallsNorEndsTheReport) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"link to /dev/zero",
       [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SignalHost host;
    host.start({"init", "enable:1:2"});
    const std::string path = handOffPath(host);
    c.make(path);
    const auto sent = std::chrono::steady_clock::now();
    host.kill(SIGTERM);
    const Outcome outcome = host.finish();
    EXPECT_EQ(outcome.signal, SIGTERM) << c.what << outcome.err;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << c.what;
    expectCompleteReport(host.report(), 0, c.what);
    EXPECT_TRUE(has(host.log(), "[INFO] Starwick Session ID file already exists at : " + path))
        << c.what;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.what;
    EXPECT_FALSE(S_ISREG(st.st_mode)) << c.what << ": left as it was";
  }
}

TEST(CrashPath, ReportAndHandOffAreNeverWritableByOthersWhateverTheUmask) {
  for (const mode_t mask : {0000, 0002, 0077}) {
    SignalHost host;
    const mode_t before = umask(mask);  // the host inherits it
    host.start({"init", "enable:1:2"});
    umask(before);
    host.kill(SIGTERM);
    EXPECT_EQ(host.finish().signal, SIGTERM);
    const auto names = host.reports();
    ASSERT_EQ(names.size(), 1u) << mask;
    struct stat report {
    }, handOff{};
    ASSERT_EQ(stat((host.reportFolder() + "/" + names[0]).c_str(), &report), 0);
    ASSERT_EQ(stat(handOffPath(host).c_str(), &handOff), 0);
    const mode_t expected = 0666 & ~mask & ~022;
    EXPECT_EQ(report.st_mode & 0777, expected) << "umask " << mask;
    EXPECT_EQ(handOff.st_mode & 0777, expected) << "umask " << mask;
  }
}

// A root host writing into another user's folders gives what it makes there to that user.
TEST(CrashPath, ARootHostGivesTheReportAndHandOffToTheFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  SignalHost host;
  const std::string reports = host.reportFolder();
  fs::create_directories(reports);
  ASSERT_EQ(chown(reports.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(chown(host.s.zeltoLogs().c_str(), kUser, kGroup), 0);
  host.start({"init", "enable:1:2"});
  host.kill(SIGTERM);
  EXPECT_EQ(host.finish().signal, SIGTERM);
  const auto names = host.reports();
  ASSERT_EQ(names.size(), 1u);
  for (const std::string& path : {reports + "/" + names[0], handOffPath(host)}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, kUser) << path;
    EXPECT_EQ(st.st_gid, kGroup) << path;
  }
}

namespace {

// The report names of `host`'s folder that are no temporary file.
std::vector<std::string> publishedReports(const SignalHost& host) {
  std::vector<std::string> found;
  for (const auto& name : Scenario::reportsIn(host.reportFolder())) {
    if (name != "crHangTest.hang") found.push_back(name);
  }
  // Shortest first: "<stem>.ips" before "<stem>-2.ips".
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return found;
}

std::vector<std::string> temporaryFiles(const SignalHost& host) {
  std::vector<std::string> found;
  for (const auto& name : Scenario::list(host.reportFolder())) {
    if (name.rfind('.', 0) == 0) found.push_back(name);
  }
  return found;
}

// Runs the signal host as process 2 of a PID namespace of its own and ends it by SIGTERM from
// the namespace's first process; the shell's last line tells how the host ended.
Outcome runAsProcessTwo(SignalHost& host) {
  ::unlink((host.s.work() + "/ready").c_str());
  const std::string script =
      "\"$0\" init enable:1:2 ready pause & h=$!; "
      "i=0; while [ ! -e ready ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
      "kill -TERM $h; wait $h; echo ended:$?";
  const pid_t pid = host.s.startProgram(
      "/usr/bin/unshare",
      {"--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script, host.s.executable()});
  return host.s.wait(pid, 40s);
}

// Unmounts what it mounted, so the scenario's folder can go.
struct Mount {
  explicit Mount(std::string at) : path(std::move(at)) {}
  ~Mount() {
    if (mounted) {
      const std::string command = "umount -l '" + path + "'";
      EXPECT_EQ(std::system(command.c_str()), 0);
    }
  }
  std::string path;
  bool mounted = false;
};

}  // namespace

// Every host in a PID namespace may be process 2: each report's name names its namespace
// beside the pid, so the second report of the day never replaces the first.
TEST(CrashPath, TwoHostsWithOneProcessIdInPidNamespacesLeaveTwoReports) {
  if (geteuid() != 0) GTEST_SKIP() << "PID namespaces need root";
  SignalHost host;
  for (int run = 0; run < 2; ++run) {
    const Outcome outcome = runAsProcessTwo(host);
    ASSERT_TRUE(outcome.exited) << outcome.err;
    ASSERT_NE(outcome.out.find("ended:143"), std::string::npos)
        << "run " << run << ": " << outcome.out << outcome.err;
  }
  const auto names = publishedReports(host);
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_TRUE(temporaryFiles(host).empty());
  // "..._2-ns<namespace>_<host>.ips" (".crash" on older kernels), one namespace each.
  const std::string first = names[0].substr(0, names[0].rfind('.'));
  const std::string second = names[1].substr(0, names[1].rfind('.'));
  EXPECT_NE(first.find("_2-ns"), std::string::npos) << first;
  EXPECT_NE(second.find("_2-ns"), std::string::npos) << second;
  EXPECT_NE(first, second);
  for (const auto& name : names) {
    const auto report = split(Scenario::read(host.reportFolder() + "/" + name).value_or(""));
    expectCompleteReport(report, 0, name);
    EXPECT_EQ(value(report, "Process"), "signal_host [2]") << name;
  }
}

// Whatever already has the report's name (a report, a file planted there, a link) is left as it
// is; the report takes the first free suffix.
TEST(CrashPath, WhatIsAtTheReportsNameIsNeverReplaced) {
  SignalHost host;
  host.start({"init", "enable:1:2"});
  const std::string folder = host.reportFolder();
  fs::create_directories(folder);
  const std::string stem =
      folder + "/" + "signal_host_" + platform::formatLocalDay(platform::currentTime()) + "_" +
      std::to_string(host.pid) + "_" + reportHostName(platform::localizedHostName());
  const auto os = platform::operatingSystemVersion();
  const std::string extension = reportFileExtension(os ? os->major : 0);
  Scenario::writeFile(stem + extension, "planted");
  const std::string outside = host.s.root() + "/outside";
  Scenario::writeFile(outside, "outside");
  ASSERT_EQ(symlink(outside.c_str(), (stem + "-2" + extension).c_str()), 0);
  host.kill(SIGTERM);
  EXPECT_EQ(host.finish().signal, SIGTERM);
  EXPECT_EQ(Scenario::read(stem + extension), "planted");
  EXPECT_EQ(Scenario::read(outside), "outside");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(stem + "-2" + extension)));
  const auto report = split(Scenario::read(stem + "-3" + extension).value_or(""));
  expectCompleteReport(report, 0, "suffixed report");
  EXPECT_TRUE(has(host.log(), "[INFO] Crash log name was in use, report written at : " + stem +
                                  "-3" + extension));
  EXPECT_TRUE(temporaryFiles(host).empty());
}

// A report that cannot be written whole is not published: no empty or cut report under a
// report's name, no temporary file left, and the log says so.
TEST(CrashPath, AFullDiskLeavesNoEmptyReport) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  SignalHost host;
  host.start({"init", "enable:1:2"});
  Mount mount(host.reportFolder());
  fs::create_directories(mount.path);
  const std::string command = "mount -t tmpfs -o size=64k tmpfs '" + mount.path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  mount.mounted = true;
  // Filled up to the last block; names remain to be made.
  const std::string fill = "dd if=/dev/zero of='" + mount.path + "/fill' bs=4k 2>/dev/null";
  (void)std::system(fill.c_str());
  host.kill(SIGTERM);
  EXPECT_EQ(host.finish().signal, SIGTERM);
  EXPECT_EQ(publishedReports(host), std::vector<std::string>{"fill"});
  EXPECT_TRUE(temporaryFiles(host).empty()) << ::testing::PrintToString(temporaryFiles(host));
  const auto log = host.log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("[ERROR] Crash log could not be written whole and is removed: ", 0) == 0;
  })) << ::testing::PrintToString(log);
}

// A root host working in a user's home never writes through a link the user planted there: not
// at the report folder, not at the folder above it. The folders the links lead to (only root may
// write them) stay empty.
TEST(CrashPath, ARootHostNeverWritesThroughALinkPlantedInTheUsersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  const struct {
    const char* what;
    const char* linkAt;  // under $HOME/Library
  } cases[] = {
      {"report folder", "Logs/DiagnosticReports"},
      {"folder above it", "Logs"},
  };
  for (const auto& c : cases) {
    SignalHost host;
    const std::string rootOnly = host.s.root() + "/root-only";
    fs::create_directories(rootOnly);
    // The home and what the user made in it are the user's.
    const std::string library = host.s.home() + "/Library";
    fs::create_directories(host.s.zeltoLogs());
    const std::string link = library + "/" + c.linkAt;
    host.start({"init", "enable:1:2"});
    fs::remove_all(link + "/DiagnosticReports");
    if (std::string(c.linkAt) == "Logs") {
      // The debug log and the hand-off file live under Logs too: they move with it.
      fs::rename(link, rootOnly + "/Logs");
      ASSERT_EQ(symlink((rootOnly + "/Logs").c_str(), link.c_str()), 0);
    } else {
      fs::remove_all(link);
      ASSERT_EQ(symlink(rootOnly.c_str(), link.c_str()), 0);
    }
    for (const std::string& path : {host.s.home(), library, library + "/Logs"}) {
      ASSERT_EQ(lchown(path.c_str(), kUser, kGroup), 0) << path;
    }
    host.kill(SIGTERM);
    EXPECT_EQ(host.finish().signal, SIGTERM) << c.what;
    std::vector<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(rootOnly)) {
      const std::string name = entry.path().filename().string();
      if (name.find(host.pidTag()) != std::string::npos || name == "DiagnosticReports") {
        made.push_back(entry.path().string());
      }
    }
    EXPECT_TRUE(made.empty()) << c.what << ": " << ::testing::PrintToString(made);
  }
}

// More threads than the suspension table once held (1024): every one is stopped, stands still
// through both callbacks, and has its section.
TEST(CrashPath, AHostOf1100ThreadsGetsEveryThreadStoppedAndReported) {
  SignalHost host;
  host.start({"init", "enable:1:2", "pre", "threads:16", "idle-threads:1084"}, "spin");
  host.kill(SIGTERM);
  const Outcome outcome = host.finish(90s);
  ASSERT_EQ(outcome.signal, SIGTERM) << outcome.err;
  const auto report = host.report();
  ASSERT_FALSE(report.empty());
  EXPECT_GE(std::stoi(value(report, "Thread Count").value_or("0")), 1102);  // main, 1100, dispatch
  expectEveryThread(report);
  expectCompleteReport(report, 0, "1100 threads");
  // 8 busy workers and the main thread count; none moves while the callbacks run.
  EXPECT_EQ(linesStarting(host.out, "stalled:"),
            (std::vector<std::string>{"stalled:9/9", "stalled:9/9"}));
  const auto log = host.log();
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("could not be stopped") != std::string::npos;
  }));
}

// A host linked against the library starts its threads through the shared object's
// pthread_create, whose start routine is the library's: its frame stays out of every section,
// and the frames after it are numbered on without a gap.
TEST(LinkedHostThreads, TheLibrarysThreadStartFrameIsLeftOut) {
  SignalHost host;
  host.start({"init", "enable:1:2", "threads:4"});
  host.kill(SIGTERM);
  EXPECT_EQ(host.finish().signal, SIGTERM);
  const auto report = host.report();
  ASSERT_FALSE(report.empty());
  int sections = 0, startingThreads = 0, expected = 0;
  bool inSection = false;
  for (const auto& line : report) {
    EXPECT_EQ(line.find("startThread"), std::string::npos) << line;
    if (line.rfind("Thread ", 0) == 0 && line.find(':') != std::string::npos &&
        line.find("Crashed Thread") == std::string::npos) {
      inSection = true;
      expected = 0;
      ++sections;
      continue;
    }
    if (!inSection) continue;
    if (line.empty()) {
      inSection = false;
      continue;
    }
    EXPECT_EQ(std::atoi(line.c_str()), expected++) << line;  // numbered without a gap
    if (line.find(" start_thread + ") != std::string::npos) ++startingThreads;
  }
  EXPECT_GE(sections, 6);  // main, four workers, the dispatch thread
  EXPECT_GE(startingThreads, 4);
}
