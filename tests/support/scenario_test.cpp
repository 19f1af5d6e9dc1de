// The scenario harness itself: layout, environment, outcomes, timeouts and clean-up.
#include <signal.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/Scenario.h"

using zcrtest::Scenario;

TEST(Scenario, BuildsTheBundleAroundACopyOfTheFramework) {
  Scenario s;
  EXPECT_TRUE(Scenario::exists(s.executable()));
  EXPECT_TRUE(Scenario::exists(s.daemonExecutable()));
  EXPECT_TRUE(Scenario::exists(s.frameworkA() + "/Resources/Info.plist"));
  EXPECT_EQ(Scenario::list(s.framework() + "/Versions"),
            (std::vector<std::string>{"A", "Current"}));
  const auto info = Scenario::read(s.contents() + "/Info.plist");
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("<string>plain_host</string>"), std::string::npos);

  // Strings from the map are escaped while the raw XML is pasted as it stands, so "A&B" has to
  // come back as A&amp;B but the integer element unchanged.
  s.writeInfo({{"A&B", "<x>"}}, "<key>n</key><integer>1</integer>\n");
  const auto rewritten = Scenario::read(s.contents() + "/Info.plist").value_or("");
  EXPECT_NE(rewritten.find("<key>A&amp;B</key>\n\t<string>&lt;x&gt;</string>"), std::string::npos);
  EXPECT_NE(rewritten.find("<integer>1</integer>"), std::string::npos);
}

TEST(Scenario, RunsWithItsOwnHomeAndWorkingFolder) {
  Scenario s;
  // One shell run shows $HOME, the working folder and the extra variable in a fixed order, and
  // status 3 can't be mistaken for success or for the initial -1.
  const auto shown =
      s.runProgram("/bin/sh", {"-c", "echo $HOME; pwd; echo $EXTRA; exit 3"}, {{"EXTRA", "a b"}});
  EXPECT_TRUE(shown.exited);
  EXPECT_EQ(shown.status, 3);
  EXPECT_EQ(shown.out, s.home() + "\n" + s.work() + "\na b\n");

  const auto host = s.run({"pid", "exit:5"});
  EXPECT_EQ(host.status, 5);
  EXPECT_EQ(host.out.rfind("pid:", 0), 0u);
}

TEST(Scenario, ReportsTheTerminatingSignal) {
  Scenario s;
  const pid_t pid = s.start({"pause"});
  // start() returns -1 on failure, and to kill() a pid of -1 means every process the caller may
  // signal, so the test has to stop here.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Scenario::waitUntil([&] { return !s.processesFromHere().empty(); }));
  EXPECT_TRUE(s.signal(pid, SIGTERM));
  const auto outcome = s.wait(pid);
  EXPECT_FALSE(outcome.exited);
  EXPECT_EQ(outcome.signal, SIGTERM);
}

TEST(Scenario, KillsAProcessThatOutlivesItsTimeout) {
  Scenario s;
  zcrtest::Outcome outcome;
  {
    testing::TestPartResultArray failures;
    // A timeout in run() fails the current test, so that expected failure is collected in the
    // array instead of counting against this test.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    outcome = s.run({"pause"}, {}, std::chrono::milliseconds(200));
    EXPECT_EQ(failures.size(), 1);
  }
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, SIGKILL);
}

TEST(Scenario, CleansUpWhatIsStillRunning) {
  pid_t pid = -1;
  std::string root;
  {
    Scenario s;
    root = s.root();
    pid = s.start({"pause"});
    // Equality with just this pid shows that the host is already running from inside ROOT, which
    // is how the destructor finds what to kill.
    ASSERT_TRUE(
        Scenario::waitUntil([&] { return s.processesFromHere() == std::vector<pid_t>{pid}; }));
  }
  // Signal 0 only probes. An unreaped zombie would still answer it, so the host must have been
  // reaped as well as killed.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_FALSE(Scenario::exists(root));
}

TEST(Scenario, StartsAPrivateSessionBus) {
  Scenario s;
  const std::string address = s.startSessionBus();
  // dbus-send takes the bus address from its environment, and the bus itself answers GetId, so no
  // other service is needed.
  const auto reply = s.runProgram("/usr/bin/dbus-send",
                                  {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"});
  EXPECT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(address.rfind("unix:path=" + s.root(), 0), 0u);
}

// The built framework names the public preference server; a scenario's copy never does, so no
// test run looks that name up or reaches it.
TEST(Scenario, PointsThePreferenceServerAtTheLoopback) {
  Scenario s;
  const auto info = Scenario::read(s.frameworkA() + "/Resources/Info.plist").value_or("");
  const auto key = info.find("<key>preferenceServerURI</key>");
  // Without the key, both searches would give npos, and npos + 8 wraps round to 7, an unrelated
  // place in the text.
  ASSERT_NE(key, std::string::npos);
  const auto open = info.find("<string>", key) + 8;
  EXPECT_EQ(info.substr(open, info.find("</string>", open) - open), zcrtest::kNoPreferenceServer);
}
