// Hosts started in unusual surroundings: with descriptors 0 to 2 closed, with a descriptor of
// their own left open across exec, under a permissive umask, and as root in another user's home.
// Each host goes through /bin/sh, which sets the surroundings up and then executes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/User.h"
#include "tests/support/HostRun.h"
#include "tests/support/Scenario.h"

namespace fs = std::filesystem;
using zcrtest::Outcome;
using zcrtest::Scenario;
using namespace std::chrono_literals;

namespace {

// The shell script that starts the host after `setup`, with the host's arguments after it.
std::string startAfter(const std::string& setup) { return setup + " exec \"$0\" \"$@\""; }

class ShellHost {
 public:
  ShellHost() { zcrtest::setPreferenceServer(s, "http://127.0.0.1:9"); }

  // Starts the host through the script with `commands`, then "ready" and "pause"; waits until
  // it is ready.
  void start(const std::string& script, std::vector<std::string> commands) {
    std::vector<std::string> args{"-c", script, s.executable()};
    args.insert(args.end(), commands.begin(), commands.end());
    args.push_back("ready");
    args.push_back("pause");
    pid = s.startProgram("/bin/sh", args);
    ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }, 20s))
        << "the host never got ready";
  }

  // Ends it by SIGTERM, which the host watches, and waits; then for the daemon and the crash
  // reporter it starts to deliver the report and end, so what they make is in place too.
  Outcome terminate() {
    EXPECT_TRUE(s.signal(pid, SIGTERM));
    const Outcome outcome = s.wait(pid, 30s);
    EXPECT_TRUE(Scenario::waitUntil([&] { return s.processesFromHere().empty(); }, 30s));
    return outcome;
  }

  std::vector<std::string> reports() const {
    std::vector<std::string> found;
    for (const auto& name : Scenario::reportsIn(s.home() + "/Library/Logs/DiagnosticReports")) {
      if (name.find(std::string("_").append(std::to_string(pid)).append("_")) != std::string::npos)
        found.push_back(name);
    }
    return found;
  }

  Scenario s{"signal_host"};
  pid_t pid = -1;
};

// A run that makes every kind of file and folder the library writes: the preference list, the
// custom data, the session hand-off, the daemon's journal and a report.
const std::vector<std::string> kEverything = {"init", "data:doc:a.txt", "session:abc", "enable:1:2"};

// Everything below `folder`, the folder itself included.
std::vector<std::string> everythingBelow(const std::string& folder) {
  std::vector<std::string> found{folder};
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    found.push_back(it->path().string());
  }
  return found;
}

void expectEverythingMade(const ShellHost& host) {
  const std::string logs = host.s.zeltoLogs();
  const std::string pid = std::to_string(host.pid);
  for (const std::string& made :
       {host.s.home() + "/Library/Preferences/com.zelto.crashreporter.plist",
        logs + "/data_" + pid + ".txt", logs + "/pelumbraData_" + pid + ".swlog",
        logs + "/ZeltoCRDaemon-" + pid + ".log"}) {
    EXPECT_TRUE(Scenario::exists(made)) << made;
  }
  EXPECT_EQ(host.reports().size(), 1u);
}

}  // namespace

// The host's own writes to its standard output and error go nowhere, not into the library's
// descriptors (its signal queue among them), and its SIGTERM still gets a report.
TEST(HostEnvironment, AHostWithoutStandardDescriptorsStillGetsItsReport) {
  ShellHost host;
  host.start(startAfter("exec <&- >&- 2>&-;"), {"init", "enable:1:2", "write-std"});
  const Outcome outcome = host.terminate();
  EXPECT_EQ(outcome.signal, SIGTERM);
  EXPECT_EQ(host.reports().size(), 1u);
}

// A developer's ZCR_DEBUG=1 copies log lines to standard error; a pipe there that nobody reads
// must not hold the report back until the time bound, with every thread stopped.
TEST(HostEnvironment, AFullStandardErrorPipeDoesNotHoldTheReportBack) {
  Scenario s("signal_host");
  zcrtest::setPreferenceServer(s, "http://127.0.0.1:9");
  s.setEnv("ZCR_DEBUG", "1");
  const pid_t pid = s.start({"init", "enable:1:2", "sleep:200", "stderr-full", "ready", "pause"});
  ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }, 20s));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.signal(pid, SIGTERM));
  const Outcome outcome = s.wait(pid, 30s);
  EXPECT_EQ(outcome.signal, SIGTERM);
  // Well within the report's time bound (10 s), which would end a host whose writer is stuck.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  EXPECT_EQ(Scenario::reportsIn(s.home() + "/Library/Logs/DiagnosticReports").size(), 1u);
}

// A pipe the host keeps open across exec is not held open by the daemon the library starts.
TEST(HostEnvironment, TheDaemonHoldsNoneOfTheHostsDescriptors) {
  Scenario s("signal_host");
  zcrtest::setPreferenceServer(s, "http://127.0.0.1:9");
  const Outcome outcome = s.run({"pipe", "init", "pipe-eof"});
  EXPECT_NE(outcome.out.find("eof:1"), std::string::npos) << outcome.out;
  // A daemon was started (it journals its start, maybe only after the host has gone).
  EXPECT_TRUE(Scenario::waitUntil([&] {
    for (const auto& name : Scenario::list(s.zeltoLogs())) {
      for (const auto& line : Scenario::lines(s.zeltoLogs() + "/" + name)) {
        if (line.find("\"event\":\"start\"") != std::string::npos) return true;
      }
    }
    return false;
  }));
}

TEST(HostEnvironment, NothingTheLibraryMakesIsWritableByOthersWhateverTheUmask) {
  for (const char* mask : {"000", "002"}) {
    SCOPED_TRACE(mask);
    ShellHost host;
    host.start(startAfter(std::string("umask ") + mask + ";"), kEverything);
    EXPECT_EQ(host.terminate().signal, SIGTERM);
    expectEverythingMade(host);
    for (const auto& path : everythingBelow(host.s.home() + "/Library")) {
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 022, 0u) << path << " has mode " << std::oct << (st.st_mode & 07777);
    }
  }
}

// A host running as root whose home (here: $HOME, as with no console user) belongs to another
// user leaves everything it made there to that user.
TEST(HostEnvironment, ARootHostLeavesWhatItMakesInAnotherUsersHomeToThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (platform::consoleUserName()) GTEST_SKIP() << "a console user's home would be used";
  ShellHost host;
  ASSERT_EQ(chown(host.s.home().c_str(), 65534, 65534), 0);
  host.start(startAfter(""), kEverything);
  EXPECT_EQ(host.terminate().signal, SIGTERM);
  expectEverythingMade(host);
  for (const auto& path : everythingBelow(host.s.home() + "/Library")) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 65534u) << path;
    EXPECT_EQ(st.st_gid, 65534u) << path;
  }
}
