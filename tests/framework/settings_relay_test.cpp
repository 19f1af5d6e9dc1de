// The setters that rewrite one daemon argument and relaunch the daemon, and the normal-exit
// notice on the session bus, driven from a host in its own app bundle.
#include <signal.h>
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "ZeltoCrashReporterFramework/SettingsRelay.h"
#include "platform/process/Process.h"
#include "tests/support/EarlyHome.h"
#include "tests/support/HostRun.h"
#include "tests/support/HttpServer.h"
#include "tests/support/Scenario.h"

using zcrtest::HostRun;
using zcrtest::Scenario;

namespace {

// Indices at which two argument lists differ.
std::vector<int> differences(const nlohmann::json& a, const nlohmann::json& b) {
  // Compares up to the length of the shorter list; extra arguments at the end of the longer one
  // add no index.
  std::vector<int> found;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) found.push_back(static_cast<int>(i));
  }
  return found;
}

std::vector<std::string> outputLines(const std::string& out) {
  // A final newline adds no empty line: "a\nb\n" gives "a" and "b".
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    // On a last line without a newline, end is npos and the count becomes larger than what is
    // left; substr then stops at the end of the string.
    lines.push_back(out.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> withoutPid(std::vector<std::string> lines) {
  // rfind with position 0 can match at the very start only, so this is a prefix test. Later lines
  // are kept even if they begin with "pid:".
  if (!lines.empty() && lines.front().rfind("pid:", 0) == 0) lines.erase(lines.begin());
  return lines;
}

class Setters : public ::testing::Test {
 protected:
  Setters() : s("init_host") {
    s.enableDebugLog();
    zcrtest::setPreferenceServer(s, zcrtest::HttpServer::unusedUrl());
  }
  Scenario s;
};

// The longest GUID the table expects to be accepted; the same text with one more "g" is refused.
const std::string kGuid128(128, 'g');

// Runs a host for each case, compares what it printed, then compares every daemon start with the
// one before it. A setter that relaunches without need, or disturbs another setter's slot, fails
// even when its own value is right.
TEST_F(Setters, EachRewritesItsOwnSlotAndRelaunchesAsItsRuleSays) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // after an initialisation with scaling factor 3
    std::vector<std::string> output;    // what the host printed for them
    // -1 stands for a relaunch with unchanged arguments. Calls that cause no relaunch have no
    // entry: in the e-mail case ten setter calls, two of them refused, leave eight. There
    // "dialog:6" gives the -1, since the options read back as 2, the value already set.
    std::vector<int> changed;           // the one index each relaunch changed
    // Compared with the final start only. The scaling factor goes from the initial 3 to 1 in its
    // single relaunch, although 7 was asked for.
    std::map<int, std::string> last;    // slots of the last start
    std::vector<std::string> log;       // in this order
  };
  const Case cases[] = {
      {"scaling factor", {"scale:3", "scale:7", "scale:7"}, {"scale", "scale", "scale"},
       {17}, {{17, "1"}},
       {"[INFO] ZeltoCrashReporterSetScalingFactor is called"}},
      {"show only once", {"showonce", "showonce"}, {"showonce", "showonce"},
       {16, -1}, {{16, "1"}},  // the second relaunch changes nothing but still happens
       {"[INFO] ZeltoCrashReporterShowOnlyOnce is called",
        "[INFO] ZeltoCrashReporterShowOnlyOnce is called"}},
      {"dialog options and e-mail",
       {"email:a@b.c", "dialog:2", "email:a@b.c", "dialog:6", "getdialog", "email:x@y",
        "dialog:-1", "getdialog", "dialog:1", "email:z", "dialog:3", "email-null"},
       {"email:0", "dialog:1", "email:1", "dialog:1", "getdialog:2", "email:1", "dialog:1",
        "getdialog:3", "dialog:1", "email:0", "dialog:1", "email:1"},
       {19, 20, -1, 20, 19, 19, 19, 20}, {{19, "3"}, {20, "(null)"}},
       {"[INFO] SetCRDialogUserEmail is called with user email: a@b.c",
        "[INFO] SetCRDialogOptions is called with dialogOption as 2",
        "[INFO] SetCRDialogOptions is called with dialogOption as -1"}},
      {"user GUID",
       {"guid:1: \t" + kGuid128 + " \xC2\xA0", "guid:1:" + kGuid128 + "g", "guid:0:abc",
        "guid-null", "guid:1: \t ", "guid:1:\nabc"},
       {"guid:1", "guid:0", "guid:0", "guid:0", "guid:0", "guid:1"},
       {25, 25}, {{25, "\nabc"}},  // line breaks are kept
       {"[ERROR] CRZISUserGUID is called: " + kGuid128,
        "[ERROR] ZISUser guid validation failed or User consent is not provided",
        "[ERROR] ZISUser guid validation failed or User consent is not provided",
        "[ERROR] ZISUser guid validation failed or User consent is not provided"}},
      {"daemon wait time", {"wait:0", "wait:1", "wait:600", "wait:601", "wait:-5"},
       {"wait:0", "wait:1", "wait:1", "wait:0", "wait:0"},
       {23, 23}, {{23, "600"}},
       {"[ERROR] Exiting SetCRDaemonWaitTime as incorrect daemonWaitTimeInSeconds is provided and "
        "hence it would get set to the default value",
        "[ERROR] Exiting SetCRDaemonWaitTime as incorrect daemonWaitTimeInSeconds is provided and "
        "hence it would get set to the default value",
        "[ERROR] Exiting SetCRDaemonWaitTime as incorrect daemonWaitTimeInSeconds is provided and "
        "hence it would get set to the default value"}},
      {"crashing module", {"module:0", "module:1", "module:1", "module:0"},
       {"module:1", "module:1", "module:1", "module:1"},
       {27, 27}, {{27, "0"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 3 lets the scaling case tell a repeated value from a new one.
    std::vector<std::string> commands{"init:0:3:0"};
    commands.insert(commands.end(), c.commands.begin(), c.commands.end());
    const HostRun run = zcrtest::runHost(s, commands);
    std::vector<std::string> expectedOutput{"init"};
    expectedOutput.insert(expectedOutput.end(), c.output.begin(), c.output.end());
    EXPECT_EQ(withoutPid(outputLines(run.outcome.out)), expectedOutput);

    // One start for the initialisation and one for each relaunch. This must stop the test on a
    // mismatch, because the loop below reads starts[i + 1].
    ASSERT_EQ(run.starts.size(), c.changed.size() + 1);
    EXPECT_EQ(run.starts[0]["arguments"][17], "3");
    for (size_t i = 0; i < c.changed.size(); ++i) {
      // Neighbouring starts are compared, not each with the first, so a value set earlier must
      // survive the later relaunches.
      const auto changed = differences(run.starts[i]["arguments"], run.starts[i + 1]["arguments"]);
      EXPECT_EQ(changed, c.changed[i] < 0 ? std::vector<int>{} : std::vector<int>{c.changed[i]})
          << "relaunch " << i + 1;
    }
    for (const auto& [index, text] : c.last) {
      EXPECT_EQ(run.starts.back()["arguments"][index], text) << "index " << index;
    }
    EXPECT_TRUE(zcrtest::inOrder(run.log, c.log)) << zcrtest::joined(run.log);
    size_t refusals = 0;
    // Adds 1 for each line with this prefix over the whole log, so a refusal logged in any other
    // case fails too. Four GUID calls answer 0, but three such lines are expected.
    for (const auto& line : run.log) refusals += line.rfind("[ERROR] ZISUser guid validation", 0) == 0;
    EXPECT_EQ(refusals, std::string(c.name) == "user GUID" ? 3u : 0u);
  }
}

TEST_F(Setters, WithoutADaemonEachRefusesWithItsOwnMessage) {
  // There is no "init" among the commands, so no daemon has been launched when the setters run.
  const HostRun run = zcrtest::runHost(
      s, {"scale:2", "showonce", "dialog:1", "guid:1:abc", "email:a", "wait:5", "module:1",
          "getdialog", "notify"});
  // "scale" and "showonce" print no result, so their refusal can be seen in the log alone.
  EXPECT_EQ(withoutPid(outputLines(run.outcome.out)),
            (std::vector<std::string>{"scale", "showonce", "dialog:0", "guid:0", "email:0",
                                      "wait:0", "module:0", "getdialog:0", "notify:0"}));
  // Taking begin() + 1 below needs at least one line.
  ASSERT_FALSE(run.log.empty());
  const std::vector<std::string> afterLoad(run.log.begin() + 1, run.log.end());
  // The whole list must match: "getdialog" logs nothing, and the GUID, wait time and module
  // setters log their refusal without a line for the call.
  EXPECT_EQ(afterLoad, (std::vector<std::string>{
      "[INFO] ZeltoCrashReporterSetScalingFactor is called",
      "[ERROR] Exiting ZeltoCrashReporterSetScalingFactor as ZeltoCRDaemon is not running",
      "[INFO] ZeltoCrashReporterShowOnlyOnce is called",
      "[ERROR] Exiting ZeltoCrashReporterShowOnlyOnce as ZeltoCRDaemon is not running",
      "[INFO] SetCRDialogOptions is called with dialogOption as 1",
      "[ERROR] Exiting SetCRDialogOptions as ZeltoCRDaemon is not running",
      "[ERROR] Exiting SetCRZISUserGuid as ZeltoCRDaemon is not running: ",
      "[INFO] SetCRDialogUserEmail is called with user email: a",
      "[ERROR] Exiting SetCRDialogUserEmail as ZeltoCRDaemon is not running: ",
      "[ERROR] Exiting SetCRDaemonWaitTime as ZeltoCRDaemon is not running: ",
      "[ERROR] Exiting ZeltoCrashReporterEnableLogCrashingModule as ZeltoCRDaemon is not running: ",
      "[INFO] NotifyCRDaemonForNormalExit is called",
      "[ERROR] Exiting ZeltoCrashReporterTerminate as ZeltoCRDaemon is not running",
  }));
  EXPECT_TRUE(run.journal.empty());
}

// Collects the entries of every appTerminatedNormally signal it hears on the session bus.
int onNotice(sd_bus_message* message, void* heard, sd_bus_error*) {
  // Stays empty when the message does not hold a string dictionary; the notice is still recorded
  // and then fails the comparison in the test.
  std::map<std::string, std::string> entries;
  if (sd_bus_message_enter_container(message, 'a', "{ss}") >= 0) {
    // The strings read belong to the message, so they are copied into the map while it is still
    // alive.
    const char* key = nullptr;
    const char* value = nullptr;
    while (sd_bus_message_read(message, "{ss}", &key, &value) > 0) entries[key] = value;
  }
  static_cast<std::vector<std::map<std::string, std::string>>*>(heard)->push_back(entries);
  return 0;
}

TEST_F(Setters, TheNormalExitNoticeReachesTheBusAndTheDaemon) {
  // Has to come before sd_bus_open_user, which takes the bus address from the environment.
  setenv("DBUS_SESSION_BUS_ADDRESS", s.startSessionBus().c_str(), 1);
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_open_user(&bus), 0);
  std::vector<std::map<std::string, std::string>> heard;
  // Subscribed before the host runs, because the bus does not keep signals for later listeners. A
  // null sender accepts the notice from any connection.
  ASSERT_GE(sd_bus_match_signal(bus, nullptr, nullptr, "/com/zelto/crashreporter",
                                "com.zelto.crashreporter", "appTerminatedNormally", onNotice, &heard),
            0);

  const HostRun run = zcrtest::runHost(s, {"init:0:1:0", "await:\"connected\":true", "notify"});
  EXPECT_EQ(withoutPid(outputLines(run.outcome.out)), (std::vector<std::string>{"init", "notify:1"}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // sd_bus_process returns 0 when nothing is pending; the loop then waits up to 100000
  // microseconds, a tenth of a second, before trying again, for about five seconds at most.
  while (heard.empty() && std::chrono::steady_clock::now() < deadline) {
    if (sd_bus_process(bus, nullptr) == 0) sd_bus_wait(bus, 100000);
  }
  // The match was added without a slot, so it lasts as long as the connection, and heard must
  // outlive both.
  sd_bus_flush_close_unref(bus);
  const std::string pid = std::to_string(run.pid);
  EXPECT_EQ(heard, (std::vector<std::map<std::string, std::string>>{{{"pid", pid}}}));

  std::vector<nlohmann::json> notices;
  for (const auto& event : run.journal) {
    // The default covers journal entries that have no "event" key.
    if (event.value("event", "") == "notice") notices.push_back(event);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["pid"], pid);
  EXPECT_EQ(notices[0]["userInfo"], nlohmann::json({{"pid", pid}}));
  EXPECT_TRUE(zcrtest::inOrder(run.log, {"[INFO] NotifyCRDaemonForNormalExit is called"}));
}

TEST_F(Setters, AnUnreachableBusIsReportedAsAFailure) {
  // Same initialisation as in the bus test, but no bus is started here. The log line checked below
  // tells this failure from a missing daemon, which also answers 0.
  const HostRun run = zcrtest::runHost(s, {"init:0:1:0", "notify"});
  EXPECT_EQ(withoutPid(outputLines(run.outcome.out)), (std::vector<std::string>{"init", "notify:0"}));
  EXPECT_TRUE(zcrtest::inOrder(
      run.log, {"[INFO] NotifyCRDaemonForNormalExit is called",
                "[ERROR] NotifyCRDaemonForNormalExit: the session bus cannot be reached"}))
      << zcrtest::joined(run.log);
}

// In this process: the flag the signal dispatch reads is set even when the notice is lost.
TEST(NormalExitFlag, IsSetOnlyOnceADaemonRuns) {
  // The address names a socket that does not exist, so no notice from this process can be
  // delivered.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + zcrtest::earlyHome() + "/no-bus").c_str(), 1);
  EXPECT_FALSE(zcr::NotifyCRDaemonForNormalExit());
  // The flag is global to the process, so this holds only if nothing has set it earlier in the
  // same run.
  EXPECT_FALSE(exitFromSignalHandler);

  int error = 0;
  // Any running process will do as the daemon here; 30 seconds keeps it alive through the checks
  // below.
  daemonTask = platform::Task::launch("/bin/sleep", {"30"}, error);
  ASSERT_TRUE(daemonTask);
  // Still false, now because the bus cannot be reached, yet the flag must be set.
  EXPECT_FALSE(zcr::NotifyCRDaemonForNormalExit());
  EXPECT_TRUE(exitFromSignalHandler);
  daemonTask->terminate();
  // Waiting after the termination keeps the helper process from outliving the test.
  daemonTask->waitUntilExit(std::chrono::seconds(5));
}

}  // namespace
