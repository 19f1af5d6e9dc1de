// The daemon's argument list, the daemon-running test and the launcher, what the library sets up
// while it is loaded, and the version and build queries. The test program itself plays the host:
// it fills the client state, builds the list and launches the daemon copied into its scenario,
// whose journal shows what arrived.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "platform/process/Process.h"
#include "platform/system/User.h"
#include "tests/support/Scenario.h"

using zcrtest::Scenario;
using namespace std::chrono_literals;

namespace {

// Also starts from no daemon, so the cases hold even when run one after another in a process.
void fillClientState(const std::string& daemon) {
  // The handles are globals that outlive a test case. Ending the daemon comes before the reset,
  // because a dropped handle leaves no way here to reach its process.
  if (daemonTask) daemonTask->terminate();
  if (runningDaemonInstance) runningDaemonInstance->terminate();
  daemonTask.reset();
  runningDaemonInstance.reset();
  daemonLaunchPath = DaemonLaunchPath::Task;
  sApplicationName = "Test App";
  sApplicationVersion = "1.2";
  sIconLocation = "/icons/app icon.icns";
  sCrashReporterAppPath = "/apps/Zelto Crash Reporter";
  defaultDescription = "two  blanks";
  zeltoProductVersion = "1.2";
  zeltoProductBuild = std::nullopt;  // a host with neither build key
  starwickProductFamily = "";
  starwickProductName = "Product";
  crashDialogDisplayName = "Test App Display";
  zeltoCrashReporterVersion = "1.0.0";
  disableCrashReporting = "0";
  LogCrashingModulePreference = false;
  daemonPath = daemon;
}

// The events of one daemon instance in a journal.
std::vector<nlohmann::json> eventsOf(const std::vector<nlohmann::json>& journal, int daemonPid) {
  std::vector<nlohmann::json> events;
  for (const auto& event : journal) {
    // An event without a "daemonPid" key counts as pid 0, so it never matches a real daemon and
    // does not throw.
    if (event.value("daemonPid", 0) == daemonPid) events.push_back(event);
  }
  return events;
}

// Reads the journal afresh on each call, which is what lets waitUntil poll it. The journal is
// looked up by this process's own pid because the test program is the host.
bool hasEvent(const Scenario& s, int daemonPid, const std::string& kind) {
  for (const auto& event : eventsOf(s.journal(getpid()), daemonPid)) {
    if (event["event"] == kind) return true;
  }
  return false;
}

// Gives the reason of the daemon's first "end" event. An empty string means no end has been
// journalled so far, and the relaunch test reads it that way for the newer daemon.
std::string endReason(const Scenario& s, int daemonPid) {
  for (const auto& event : eventsOf(s.journal(getpid()), daemonPid)) {
    if (event["event"] == "end") return event["reason"];
  }
  return "";
}

int zombieChildren() {
  int zombies = 0;
  for (const auto& name : Scenario::list("/proc")) {
    // Only all-digit names under /proc are processes; entries such as "self" or "meminfo" are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = Scenario::read("/proc/" + name + "/stat");
    // A process may vanish between the listing and this read, which is no error here.
    if (!stat) continue;
    char state = 0;
    int parent = 0;
    // The command name stands in parentheses and may itself hold blanks or a ')', so parsing
    // starts after the last one. From "12 (a) b) Z 7" it reads state 'Z' and parent 7.
    if (std::sscanf(stat->c_str() + stat->rfind(')') + 1, " %c %d", &state, &parent) == 2 &&
        parent == getpid() && state == 'Z')
      ++zombies;
  }
  return zombies;
}

// A launch through the task path; returns the new daemon's pid once its start is journalled.
int launchAndWaitForStart(const Scenario& s) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
  // compile in a function that returns int.
  EXPECT_TRUE(initInternal());
  // Without a task there is no pid to ask for; -1 lets the caller go on without a null
  // dereference.
  if (!daemonTask) return -1;
  const int pid = daemonTask->processIdentifier();
  // A timeout here records a failure but does not stop the function, so the pid is returned even
  // if the "bus" event never came.
  EXPECT_TRUE(Scenario::waitUntil([&] { return hasEvent(s, pid, "bus"); })) << "daemon " << pid;
  return pid;
}

}  // namespace

TEST(InitArray, HoldsTheThirtyArgumentsInTheirOrder) {
  fillClientState("/unused");
  // The 7 must appear at index 5 and the scaling factor 2 at index 17. The missing product build
  // has to become an empty string, not a dropped entry, or every later argument would shift.
  const auto list = buildInitArray(7, 2, "0", "X86-64 (Native)");
  const std::vector<std::string> expected = {
      std::to_string(getpid()), "Test App", "1.2", "/icons/app icon.icns",
      "/apps/Zelto Crash Reporter", "7", "", "", "", "", "two  blanks", "1.2", "", "", "Product",
      "Test App Display", "0", "2", "1", "0", "", "1.0.0", "0", "600", "0", "", "X86-64 (Native)",
      "0", "bidirectional", "0"};
  EXPECT_EQ(list, expected);

  // Three inputs flip together here: the two globals and the third parameter. Indexes 22, 24 and
  // 27 must all turn from "0" to "1".
  disableCrashReporting = "1";
  LogCrashingModulePreference = true;
  const auto changed = buildInitArray(0, 3, "1", "???");
  EXPECT_EQ(changed[5], "0");
  EXPECT_EQ(changed[17], "3");
  EXPECT_EQ(changed[22], "1");
  EXPECT_EQ(changed[24], "1");
  EXPECT_EQ(changed[26], "???");
  EXPECT_EQ(changed[27], "1");
}

TEST(InitArray, NormalisesTheScalingFactorAndWritesTheValueSigned) {
  fillClientState("/unused");
  // Only 1, 2 and 3 pass through; 0 and everything tried above 3 become 1, up to the largest
  // 32-bit value.
  const struct {
    uint32_t factor;
    const char* text;
  } factors[] = {{0, "1"}, {1, "1"}, {2, "2"}, {3, "3"}, {4, "1"}, {4294967295u, "1"}};
  for (const auto& f : factors) {
    EXPECT_EQ(buildInitArray(0, f.factor, "0", "")[17], f.text) << f.factor;
  }
  // The unsigned value is written as a signed 64-bit number: with all bits set it reads as -1,
  // while the largest signed value keeps its digits.
  EXPECT_EQ(buildInitArray(UINT64_MAX, 1, "0", "")[5], "-1");
  EXPECT_EQ(buildInitArray(9223372036854775807ull, 1, "0", "")[5], "9223372036854775807");
}

TEST(InitArray, SlotsCountFromTheEnd) {
  // With no list stored, replacing must report failure and reading must give no value, rather than
  // create a list.
  initArray.reset();
  EXPECT_FALSE(replaceInitArraySlot(1, "x"));
  EXPECT_EQ(initArraySlot(1), std::nullopt);

  fillClientState("/unused");
  initArray = buildInitArray(0, 1, "0", "");
  const auto before = *initArray;
  // Slots are counted from 1 at the end, so the index is 30 minus the slot: slot 7 is index 23,
  // slot 14 is index 16, slot 1 is index 29 and slot 30 is index 0. Slots 0 and 31 fall outside
  // and are refused.
  EXPECT_TRUE(replaceInitArraySlot(7, "30"));  // the daemon wait time only
  auto expected = before;
  expected[23] = "30";
  // Comparing the whole list also shows that no neighbouring slot was touched.
  EXPECT_EQ(*initArray, expected);
  EXPECT_TRUE(replaceInitArraySlot(1, "1"));
  EXPECT_EQ((*initArray)[29], "1");
  EXPECT_TRUE(replaceInitArraySlot(14, "1"));
  EXPECT_EQ((*initArray)[16], "1");
  EXPECT_EQ(initArraySlot(30), std::to_string(getpid()));
  EXPECT_FALSE(replaceInitArraySlot(0, "x"));
  EXPECT_FALSE(replaceInitArraySlot(31, "x"));
  EXPECT_EQ(initArray->size(), kInitArrayCount);
}

TEST(Launcher, RefusesBeforeAnyListAndTerminatesNothing) {
  Scenario s;
  s.enableDebugLog();
  const auto outcome = s.run({"pid", "launch"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // Skips the four characters of "pid:"; stoi then stops at the line end.
  const pid_t host = std::stoi(outcome.out.substr(4));
  EXPECT_NE(outcome.out.find("launch:0"), std::string::npos);
  bool logged = false;
  for (const auto& line : s.clientLog(host)) {
    logged |= line.rfind("[ERROR] | PID:" + std::to_string(host), 0) == 0 &&
              line.find(" | VALUE:CRdaemon is being launched before ZeltoCrashreporterInitialize: "
                        "exiting LaunchCRDaemon call | DETAIL:File:") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // A daemon that had started would have left a journal for this host, so a missing file shows
  // that none was launched.
  EXPECT_FALSE(Scenario::exists(s.journalPath(host)));
}

TEST(Launcher, HandsTheDaemonExactlyTheList) {
  Scenario s;
  s.enterInProcess();
  fillClientState(s.daemonExecutable());
  initArray = buildInitArray(7, 1, "0", "X86-64 (Native)");
  EXPECT_FALSE(isDaemonRunning());
  const int daemon = launchAndWaitForStart(s);
  EXPECT_TRUE(isDaemonRunning());
  EXPECT_FALSE(runningDaemonInstance);
  const auto events = eventsOf(s.journal(getpid()), daemon);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["event"], "start");
  // The arguments the daemon journalled are compared with the global list itself, so a blank,
  // empty or reordered argument that got lost on the way would show.
  EXPECT_EQ(events[0]["arguments"].get<std::vector<std::string>>(), *initArray);
  daemonTask->terminate();
}

TEST(Launcher, EachRelaunchTerminatesThePreviousDaemonAndLeavesNoZombie) {
  Scenario s;
  s.enterInProcess();
  fillClientState(s.daemonExecutable());
  initArray = buildInitArray(0, 1, "0", "");
  const int first = launchAndWaitForStart(s);
  const int second = launchAndWaitForStart(s);
  EXPECT_NE(first, second);
  // The old daemon ends on its own time after the signal, so its journal entry is polled for and
  // not expected at once.
  EXPECT_TRUE(Scenario::waitUntil([&] { return endReason(s, first) == "SIGTERM"; }));
  EXPECT_EQ(endReason(s, second), "");

  // The copy keeps the previous task object usable after LaunchCRDaemon has put a new one into
  // daemonTask, so its exit can still be awaited.
  auto last = daemonTask;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(LaunchCRDaemon());
    last->waitUntilExit(10s);
    last = daemonTask;
  }
  // Reaping may lag slightly behind the exits, hence the polling. Afterwards the newest daemon
  // must be the only process left from this scenario.
  EXPECT_TRUE(Scenario::waitUntil([] { return zombieChildren() == 0; }));
  EXPECT_EQ(s.processesFromHere(), std::vector<pid_t>{daemonTask->processIdentifier()});
  daemonTask->terminate();
}

TEST(Launcher, AFailedLaunchClearsBothHandlesAndIsLogged) {
  Scenario s;
  // One test body plays two roles. The parent run starts this same test in a child and then only
  // judges the child's log; the child run skips this block and does the launches below.
  if (!Scenario::isChildRun()) {
    s.enableDebugLog();
    pid_t child = -1;
    s.runThisTestInChild({{"DAEMON", s.daemonExecutable()}}, &child);
    const auto log = s.clientLog(child);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0].find("VALUE:Root user logged in: "), std::string::npos);
    int failures = 0, exceptions = 0;
    for (const auto& line : log) {
      failures += line.rfind("[ERROR]", 0) == 0 &&
                  line.find("| VALUE:Error in launching Cr Daemon |") != std::string::npos;
      exceptions += line.rfind("[ERROR]", 0) == 0 &&
                    line.find("| VALUE:Exception thrown in launching Cr Daemon |") != std::string::npos;
    }
    // The child launches the broken file twice, once by each launch path, and each attempt must
    // log the failure line. The exception line is expected from just one of them.
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(exceptions, 1);
    return;
  }
  // In the child: $HOME is the scenario's, the logger writes to its debug log.
  const std::string daemon = std::getenv("DAEMON");
  fillClientState(daemon);
  initArray = buildInitArray(0, 1, "0", "");
  const int running = launchAndWaitForStart(s);

  const std::string broken = s.root() + "/not-executable";
  Scenario::writeFile(broken, "#!/bin/sh\n");
  daemonPath = broken;
  // A daemon was running before this call, yet a failed launch must leave both handles empty, so
  // isDaemonRunning turns false as well.
  EXPECT_FALSE(initInternal());
  EXPECT_FALSE(daemonTask);
  EXPECT_FALSE(runningDaemonInstance);
  EXPECT_FALSE(isDaemonRunning());
  // The daemon asked to end is not brought back.
  EXPECT_TRUE(Scenario::waitUntil([&] { return endReason(s, running) == "SIGTERM"; }));

  // The workspace path fails the same way.
  daemonLaunchPath = DaemonLaunchPath::Workspace;
  EXPECT_FALSE(initInternal());
  EXPECT_FALSE(runningDaemonInstance);
  daemonLaunchPath = DaemonLaunchPath::Task;

  // No daemon path at all: the launch is not even attempted and the handles stay.
  daemonPath = daemon;
  // The failed launches cleared the handles, so a fresh daemon is needed to show that a missing
  // path leaves its handle alone. Comparing with the copy checks that it is the same object, not
  // merely some task.
  launchAndWaitForStart(s);
  auto kept = daemonTask;
  daemonPath = std::nullopt;
  EXPECT_FALSE(initInternal());
  EXPECT_EQ(daemonTask, kept);
  kept->waitUntilExit(10s);
}

TEST(Launcher, WorkspaceLaunchIsWatchedThroughItsInstance) {
  Scenario s;
  s.enterInProcess();
  fillClientState(s.daemonExecutable());
  initArray = buildInitArray(0, 1, "0", "");
  daemonLaunchPath = DaemonLaunchPath::Workspace;

  ASSERT_TRUE(LaunchCRDaemon());
  ASSERT_TRUE(runningDaemonInstance);
  EXPECT_FALSE(daemonTask);
  EXPECT_TRUE(isDaemonRunning());
  // The pid is noted now because the relaunch replaces the instance, and the first daemon's
  // journal entries can then be found only by this number.
  const int first = runningDaemonInstance->processIdentifier();
  EXPECT_TRUE(Scenario::waitUntil([&] { return hasEvent(s, first, "bus"); }));

  // A relaunch asks the instance to end and keeps the new one.
  ASSERT_TRUE(LaunchCRDaemon());
  const int second = runningDaemonInstance->processIdentifier();
  EXPECT_NE(first, second);
  EXPECT_TRUE(Scenario::waitUntil([&] { return endReason(s, first) == "SIGTERM"; }));
  EXPECT_FALSE(daemonTask);

  // Once the instance has ended, the daemon no longer counts as running.
  EXPECT_TRUE(Scenario::waitUntil([&] { return hasEvent(s, second, "bus"); }));
  // SIGKILL cannot be caught, so the daemon gets no chance to announce its end; the launcher has
  // to notice the death through the instance.
  kill(second, SIGKILL);
  EXPECT_TRUE(Scenario::waitUntil([] { return !isDaemonRunning(); }));
  // The handle stays set after the process is gone. A non-null handle alone therefore does not
  // mean a running daemon; isDaemonRunning must be asked.
  EXPECT_TRUE(runningDaemonInstance);
  // The launch path is a global, so it is put back for whatever case runs next in this process.
  daemonLaunchPath = DaemonLaunchPath::Task;
}

TEST(LoadTime, FirstLogLineOfAProcessThatOnlyLoadsTheLibrarySaysWhetherItIsRoot) {
  Scenario s;
  s.enableDebugLog();
  const auto outcome = s.run({"pid"});
  ASSERT_EQ(outcome.status, 0);
  // Drops the "pid:" prefix and the final line break: "pid:123" plus its line break is 8
  // characters, and 8 - 5 = 3 are kept.
  const std::string pid = outcome.out.substr(4, outcome.out.size() - 5);
  const auto log = s.clientLog(std::stoi(pid));
  ASSERT_FALSE(log.empty());
  const std::string root = getuid() == 0 ? "true" : "false";
  // [INFO] | PID:<pid> | TIME:yyyy-mm-ddThh:mm:ssZ | VALUE:... | DETAIL:File:<path> LINE:<n>
  const std::string head = "[INFO] | PID:" + pid + " | TIME:";
  ASSERT_EQ(log[0].rfind(head, 0), 0u) << log[0];
  const std::string stamp = log[0].substr(head.size(), 20);
  EXPECT_EQ(stamp.size(), 20u);
  // The pattern serves as a template: a '0' stands for any digit, and every other character must
  // match exactly. The cast matters because isdigit is undefined for negative char values.
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const char expected = std::string("0000-00-00T00:00:00Z")[i];
    EXPECT_TRUE(expected == '0' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0
                                : stamp[i] == expected)
        << stamp;
  }
  const std::string rest = log[0].substr(head.size() + 20);
  const std::string value = " | VALUE:Root user logged in: " + root + " | DETAIL:File:";
  ASSERT_EQ(rest.rfind(value, 0), 0u) << log[0];
  const auto line = rest.find("ClientCore.cpp LINE:");
  ASSERT_NE(line, std::string::npos) << log[0];
  // 20 is the length of "ClientCore.cpp LINE:", so only the line number remains, and it must be
  // digits to the very end.
  const std::string number = rest.substr(line + 20);
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << log[0];
}

TEST(LoadTime, SetsUpTheStateAndTheUsersLibraryFolder) {
  // These values are read without filling the client state first, as they must already hold once
  // the library is loaded.
  EXPECT_EQ(publisher_process.pid, 0);
  EXPECT_EQ(publisher_process.name, "PID Not Found");
  EXPECT_TRUE(cr_signals.empty());
  EXPECT_FALSE(runningDaemonInstance);
  // Only a root process with somebody at the console reaches into that user's home; without
  // one it keeps its own.
  const auto console = platform::consoleUserName();
  if (platform::realUserIsRoot() && console) {
    EXPECT_EQ(UserLibrary, "~" + *console + "/Library");
  } else {
    EXPECT_EQ(UserLibrary, "~/Library");
  }
  EXPECT_EQ(GetLoggedInUserName(), console.value_or("<none>"));
}

TEST(Version, AnswersTheFrameworksBundleVersionBeforeAnyInitialisation) {
  Scenario s;
  const std::string info = s.frameworkA() + "/Resources/Info.plist";
  const std::string id = "com.zelto.ZeltoCrashReporter";
  const struct {
    std::string content;
    std::string answer;
  } cases[] = {
      {Scenario::plistXml({{"CFBundleIdentifier", id}, {"CFBundleVersion", "9.8.7"}}), "9.8.7"},
      {Scenario::plistXml({{"CFBundleIdentifier", id}}), "(null)"},
      {Scenario::plistXml({{"CFBundleIdentifier", id}},
                          "<key>CFBundleVersion</key><integer>3</integer>"),
       "(null)"},
      {Scenario::plistXml({{"CFBundleIdentifier", "com.other"}, {"CFBundleVersion", "1"}}),
       "(null)"},
      {"not a property list", "(null)"},
  };
  // Each run is a new process that meets the rewritten plist. The version is asked twice without
  // "init", and both answers must agree. A missing key, a non-string value, a foreign identifier
  // and unreadable content all give "(null)".
  for (const auto& c : cases) {
    Scenario::writeFile(info, c.content);
    const auto outcome = s.run({"version", "version"});
    EXPECT_EQ(outcome.out, "version:" + c.answer + "\nversion:" + c.answer + "\n") << c.content;
  }
  // Last comes the case with no plist at all, which must answer like an unusable one.
  unlink(info.c_str());
  EXPECT_EQ(s.run({"version"}).out, "version:(null)\n");
}

TEST(Version, BuildTextOfTheKernel) {
  const auto build = osVersionBuild();
  ASSERT_TRUE(build);
  EXPECT_FALSE(build->empty());
  // A std::string can carry a terminating zero if it was built from the full buffer length; this
  // search would find it.
  EXPECT_EQ(build->find('\0'), std::string::npos);
}
