// Signal interception. First switching signal watching on, in the test process itself: which
// signals get the library's action and a queue registration, what is given back, the daemon
// slots and the relaunches they cause, and the refusals; each of these tests runs its body in a
// child run of itself, whose home and debug log are the scenario's, and sends no watched signal.
// Then the dispatch: watched signals sent for real, from another process (kill) or by the kernel,
// to a host inside its own app bundle: the callbacks, the report, the stop and resumption of
// every thread, and how the host ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "ZeltoCrashReporterFramework/SignalHandling.h"
#include "platform/process/Process.h"
#include "platform/session/SystemInfo.h"
#include "platform/signals/SignalQueue.h"
#include "tests/support/Scenario.h"
#include "tests/support/SignalHost.h"

using zcrtest::Scenario;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void hostHandler(int) {}
void postHandler(int, const char*, const char*) {}
void preHandler(int, const char*, const char*) {}

bool hasLibraryAction(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return action.sa_sigaction == _cr_initial_signal_handler;
}

bool hasDefaultAction(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return action.sa_handler == SIG_DFL;
}

// Runs the calling test's body in a child run, with the debug log on; true in the child.
bool inChild(Scenario& s) {
  if (Scenario::isChildRun()) return true;
  s.enableDebugLog();
  s.runThisTestInChild();
  return false;
}

// The debug log of this process as "[LEVEL] message" lines.
std::vector<std::string> logMessages(const Scenario& s) {
  std::vector<std::string> messages;
  for (const auto& line : s.clientLog(getpid())) {
    const auto level = line.find(']');
    const auto value = line.find(" | VALUE:");
    const auto detail = line.rfind(" | DETAIL:");
    if (level == std::string::npos || value == std::string::npos || detail == std::string::npos ||
        detail < value)
      continue;
    messages.push_back(line.substr(0, level + 1) + " " +
                       line.substr(value + 9, detail - value - 9));
  }
  return messages;
}

std::vector<std::string> logSince(const Scenario& s, size_t from) {
  auto all = logMessages(s);
  if (from >= all.size()) return {};
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// A running daemon for this process, launched from the scenario's framework copy.
struct Daemon {
  const Scenario& s;
  explicit Daemon(const Scenario& scenario) : s(scenario) {
    sApplicationName = "Test App";
    daemonPath = s.daemonExecutable();
    initArray = buildInitArray(0, 1, "0", "X86-64 (Native)");
    EXPECT_TRUE(initInternal());
    EXPECT_TRUE(waitForStarts(1));
  }
  ~Daemon() {
    if (daemonTask) daemonTask->terminate();
  }
  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> found;
    for (const auto& event : s.journal(getpid())) {
      if (event["event"] == "start") found.push_back(event);
    }
    return found;
  }
  bool waitForStarts(size_t count) const {
    return Scenario::waitUntil([&] { return starts().size() >= count; });
  }
  // Argument "end minus k" of the latest start.
  std::string lastArgument(size_t k) const {
    const auto all = starts();
    if (all.empty()) return "<none>";
    const auto arguments = all.back()["arguments"].get<std::vector<std::string>>();
    return arguments[arguments.size() - k];
  }
};

}  // namespace

TEST(SignalEnable, RefusesWithoutARunningDaemon) {
  Scenario s;
  if (!inChild(s)) return;
  const size_t from = logMessages(s).size();
  EXPECT_FALSE(zcr::ZeltoCrashReporterEnableSignalHandling(postHandler, 1, 0x3));
  EXPECT_FALSE(zcr::SetCRPreHandler(preHandler));
  EXPECT_EQ(
      logSince(s, from),
      (std::vector<std::string>{
          "[INFO] ZeltoCrashReporterEnableSignalHandling is called",
          "[ERROR] CR is Disabled or daemon Task is not running, Can not start signal handler",
          "[INFO] SetCRPreHandler is called",
          "[ERROR] Exiting SetCRPreHandler as ZeltoCRDaemon is not running"}));
  EXPECT_FALSE(isSignalHandlingEnabled);
  EXPECT_EQ(postHandlerCallback.load(), nullptr);
  EXPECT_TRUE(cr_signal_set_status.empty());
  for (int signal : kWatchedSignals) EXPECT_TRUE(hasDefaultAction(signal)) << signal;
}

TEST(SignalEnable, WatchesExactlyTheChosenSignalsAndGivesDroppedOnesBack) {
  Scenario s;
  if (!inChild(s)) return;
  Daemon daemon(s);
  EXPECT_FALSE(zcr::SetCRPreHandler(preHandler));
  EXPECT_EQ(logMessages(s).back(),
            "[ERROR] Exiting SetCRPreHandler as ZeltoCrashReporter Signal Hanlding is not enabled");

  struct Case {
    uint32_t options;
    std::vector<int> watched;
  };
  const Case cases[] = {
      {0x3, {SIGINT, SIGTERM}},
      {0x0, {}},
      {0xFC, {}},  // 0x4 to 0x80 select nothing
      {0x3FFF, {SIGINT, SIGTERM, SIGPIPE, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF}},
      {0x2 | 0x800, {SIGTERM, SIGXFSZ}},  // SIGINT dropped after being watched
      {0x3, {SIGINT, SIGTERM}},
  };
  for (const Case& c : cases) {
    const size_t from = logMessages(s).size();
    ASSERT_TRUE(zcr::ZeltoCrashReporterEnableSignalHandling(postHandler, 1, c.options));
    const auto log = logSince(s, from);
    size_t flagLines = 0;
    for (const auto& line : log)
      flagLines += line.find("ZCRSetEnabledSignalFlag: ") != std::string::npos;
    EXPECT_EQ(flagLines, c.watched.size()) << c.options;
    for (int signal : kWatchedSignals) {
      const bool watched = std::find(c.watched.begin(), c.watched.end(), signal) != c.watched.end();
      EXPECT_EQ(ZCRIsSignalEnabled(signal), watched) << c.options << " " << signal;
      EXPECT_EQ(cr_signal_set_status[std::to_string(signal)], watched ? "1" : "0");
      EXPECT_EQ(platform::isSignalRegistered(signal), watched) << c.options << " " << signal;
      EXPECT_EQ(hasLibraryAction(signal), watched) << c.options << " " << signal;
      if (!watched) {
        EXPECT_TRUE(hasDefaultAction(signal)) << c.options << " " << signal;
      }
    }
  }
  EXPECT_TRUE(isSignalHandlingEnabled);
  EXPECT_EQ(postHandlerCallback.load(), &postHandler);
  EXPECT_TRUE(zcr::SetCRPreHandler(preHandler));
  EXPECT_EQ(preHandlerCallback.load(), &preHandler);
  EXPECT_TRUE(zcr::SetCRPreHandler(nullptr));
  EXPECT_EQ(preHandlerCallback.load(), nullptr);

  // The dispatch thread started once and filled the signal names at once.
  EXPECT_TRUE(Scenario::waitUntil([] { return cr_signals.size() == 11; }));
  EXPECT_EQ(cr_signals["15"], "SIGTERM");
  EXPECT_EQ(cr_signals["-1"], "UNKNOWN");
  EXPECT_EQ(countOf(logMessages(s), "[INFO] Inside ZeltoCrashReporterSignalHandler"), 1u);
}

TEST(SignalEnable, LogsTheOptionsInTheirOrder) {
  Scenario s;
  if (!inChild(s)) return;
  Daemon daemon(s);
  const size_t from = logMessages(s).size();
  ASSERT_TRUE(zcr::ZeltoCrashReporterEnableSignalHandling(nullptr, 1, 0x2003));
  auto log = logSince(s, from);
  log.resize(std::min<size_t>(log.size(), 9));  // the relaunch logs next
  EXPECT_EQ(log, (std::vector<std::string>{
                     "[INFO] ZeltoCrashReporterEnableSignalHandling is called",
                     "[INFO] ZCRSetEnabledSignalFlag: ZCR_SIGTINT ",
                     "[INFO] ZCRSetEnabledSignalFlag: ZCR_SIGTERM ",
                     "[INFO] ZCRSetEnabledSignalFlag: ZCR_SIGPROF ",
                     "[INFO] Inside ZeltoCrashReporterEnableSignalHandling",
                     "[INFO] [ZeltoCrashReporterEnableSignalHandling] Argument List: ",
                     "[INFO] ZeltoCrashReporterShowDialogForSignals: 1",
                     "[INFO] CRSignalOptions: 8195",
                     "[INFO] Signal handling is disabled, saving old actions for signals",
                 }));
}

TEST(SignalEnable, LeavesTheHostsOwnHandlerAlone) {
  Scenario s;
  if (!inChild(s)) return;
  Daemon daemon(s);
  signal(SIGTERM, hostHandler);
  signal(SIGPIPE, SIG_IGN);
  const size_t from = logMessages(s).size();
  ASSERT_TRUE(zcr::ZeltoCrashReporterEnableSignalHandling(nullptr, 1, 0x3 | 0x100));
  struct sigaction action {};
  sigaction(SIGTERM, nullptr, &action);
  EXPECT_EQ(action.sa_handler, hostHandler);
  sigaction(SIGPIPE, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
  EXPECT_FALSE(platform::isSignalRegistered(SIGTERM));
  EXPECT_FALSE(platform::isSignalRegistered(SIGPIPE));
  EXPECT_TRUE(hasLibraryAction(SIGINT));
  EXPECT_TRUE(platform::isSignalRegistered(SIGINT));

  // The two failed probes are the only trace of a signal left alone.
  const auto log = logSince(s, from);
  const auto probe =
      std::find(log.begin(), log.end(), "[INFO] Inside isDefaultsigactionsetforsignal 15");
  ASSERT_NE(probe, log.end());
  ASSERT_GE(log.end() - probe, 6);
  EXPECT_EQ(
      std::vector<std::string>(probe, probe + 6),
      (std::vector<std::string>{
          "[INFO] Inside isDefaultsigactionsetforsignal 15",
          "[ERROR] isDefaultSigactionSetForSignal failed: oldHandler.sa_handler!=SIG_DFL  ",
          "[INFO] Inside isCRSigactionSetForSignal 15",
          "[ERROR] isCRSigactionSetForSignal failed: oldHandler.sa_sigaction!=sa.sa_sigaction ",
          "[INFO] Inside isCRSigactionSetForSignal 15",
          "[ERROR] isCRSigactionSetForSignal failed: oldHandler.sa_sigaction!=sa.sa_sigaction ",
      }));

  // Taking the library's action away ignores the signal; another's action is not touched.
  removeInitialCRSignalHandler(SIGINT);
  sigaction(SIGINT, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
  removeInitialCRSignalHandler(SIGTERM);
  sigaction(SIGTERM, nullptr, &action);
  EXPECT_EQ(action.sa_handler, hostHandler);
}

TEST(SignalEnable, WritesTheDaemonSlotsAndRelaunchesOnlyWhenTheyChange) {
  Scenario s;
  if (!inChild(s)) return;
  Daemon daemon(s);
  EXPECT_EQ(daemon.lastArgument(1), "0");
  EXPECT_EQ(daemon.lastArgument(12), "1");

  struct Step {
    uint32_t showDialog;
    size_t starts;  // daemon starts so far, the first launch included
    std::string dialogSlot;
  };
  const Step steps[] = {
      {1, 2, "1"},  // the first call sets end minus 1 and relaunches once
      {1, 2, "1"},  // unchanged: no relaunch
      {0, 3, "0"},  // 0 writes end minus 12 and relaunches
      {0, 4, "0"},  // ... on every call
      {1, 5, "1"},  // the previous call's 0 makes this one write too
      {7, 5, "1"},  // both non-zero: left alone
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(zcr::ZeltoCrashReporterEnableSignalHandling(nullptr, step.showDialog, 0x2));
    EXPECT_TRUE(daemon.waitForStarts(step.starts)) << step.showDialog;
    std::this_thread::sleep_for(100ms);  // a relaunch too many would show by now
    EXPECT_EQ(daemon.starts().size(), step.starts) << step.showDialog;
    EXPECT_EQ(daemon.lastArgument(1), "1");
    EXPECT_EQ(daemon.lastArgument(12), step.dialogSlot) << step.showDialog;
    EXPECT_EQ(crSignalDialogPreference, step.showDialog);
  }
}

// ---- the dispatch, in a host of its own --------------------------------------------------------

using namespace zcrtest;

// Logged once the dispatch has prepared the report and the initial handler may stop the threads.
const std::string kPreparedAhead =
    "[INFO] ZeltoCrashReporterSignalHandler: the report is prepared ahead of a signal";

TEST(SignalDispatch, ReportsSigtermBetweenTheCallbacksThenEndsByIt) {
  SignalHost host;
  host.start({"init", "enable:1:2", "pre", "threads:6"}, "spin");
  ASSERT_TRUE(Scenario::waitUntil([&] { return has(host.log(), kPreparedAhead); }, 10s));
  const pid_t sender = host.kill(SIGTERM);
  const Outcome outcome = host.finish();
  EXPECT_FALSE(outcome.exited);
  EXPECT_EQ(outcome.signal, SIGTERM);

  const auto& out = host.out;
  ASSERT_TRUE(has(out, "enable:1"));
  ASSERT_TRUE(has(out, "pre:1"));
  const auto pre = linesStarting(out, "pre-handler:");
  const auto post = linesStarting(out, "post-handler:");
  ASSERT_EQ(pre.size(), 1u) << outcome.out;
  ASSERT_EQ(post.size(), 1u) << outcome.out;
  EXPECT_EQ(pre[0].substr(0, pre[0].rfind(':')), "pre-handler:15:SIGTERM:kill");
  EXPECT_EQ(post[0].substr(0, post[0].rfind(':')), "post-handler:15:SIGTERM:kill");
  // Both on the dispatch thread, while the host's counting threads (main included) stood still.
  const std::string mainThread = field(linesStarting(out, "ready:")[0], 2);
  EXPECT_EQ(field(pre[0], 4), field(post[0], 4));
  EXPECT_NE(field(pre[0], 4), mainThread);
  EXPECT_EQ(linesStarting(out, "stalled:"),
            (std::vector<std::string>{"stalled:4/4", "stalled:4/4"}));
  EXPECT_LT(std::find(out.begin(), out.end(), pre[0]), std::find(out.begin(), out.end(), post[0]));

  ASSERT_EQ(host.reports().size(), 1u);
  const auto report = host.report();
  EXPECT_EQ(value(report, "Signal Number"), "15");
  EXPECT_EQ(value(report, "Exception Type"), "EXC_CRASH (SIGTERM)");
  EXPECT_EQ(value(report, "Publisher Process PID"), std::to_string(sender));
  EXPECT_EQ(value(report, "Publisher Process Name"), "kill");
  EXPECT_GE(std::stoi(value(report, "Thread Count").value_or("0")), 8);  // main, 6, dispatch
  expectEveryThread(report);
  // Thread 0 is the enabling thread, here the main thread.
  const auto crashed = std::find(report.begin(), report.end(), "Thread 0 Crashed:      ");
  const auto next = std::find(crashed, report.end(), "Thread 1:      ");
  EXPECT_TRUE(std::any_of(crashed, next, [](const std::string& line) {
    return line.find(" __libc_start_main + ") != std::string::npos;
  }));

  const auto log = host.log();
  // The report was prepared before the signal, so the handler's own run (on the main thread,
  // which the kernel picks first) stopped the threads and held itself: its section above shows
  // where it was, and it stood still with the others.
  EXPECT_TRUE(has(log, "[INFO] ZeltoCrashReporterSignalHandler: the signal handler of thread " +
                           mainThread + " stopped the threads"));
  EXPECT_TRUE(has(log, "[INFO] Suspend all other threads except Signal handler thread"));
  EXPECT_TRUE(has(log, "[INFO] Prehandler is set"));
  EXPECT_TRUE(has(log, "[INFO] Signal 15 is received"));
  EXPECT_FALSE(has(log, "[INFO] ZeltoCrashReporterSignalHandler is running in main thread"));
}

// Two watched signals at once reach two threads' handlers together: one run claims the stop,
// the other only posts, and the report, the callbacks and the host's end all follow the one
// that claimed it.
TEST(SignalDispatch, OfTwoSignalsAtOnceOneStopsTheThreadsAndIsReported) {
  for (int run = 0; run < 5; ++run) {
    const std::string what = "run " + std::to_string(run);
    SignalHost host;
    host.start({"init", "enable:1:3", "pre", "threads:6"}, "spin");
    ASSERT_TRUE(Scenario::waitUntil([&] { return has(host.log(), kPreparedAhead); }, 10s)) << what;
    ::kill(host.pid, SIGTERM);
    ::kill(host.pid, SIGINT);
    const Outcome outcome = host.finish();
    ASSERT_TRUE(outcome.signal == SIGTERM || outcome.signal == SIGINT) << what << outcome.err;
    const auto pre = linesStarting(host.out, "pre-handler:");
    ASSERT_EQ(pre.size(), 1u) << what << outcome.out;
    EXPECT_EQ(field(pre[0], 1), std::to_string(outcome.signal)) << what;
    ASSERT_EQ(host.reports().size(), 1u) << what;
    EXPECT_EQ(value(host.report(), "Signal Number"), std::to_string(outcome.signal)) << what;
    EXPECT_EQ(linesStarting(host.out, "stalled:"),
              (std::vector<std::string>{"stalled:4/4", "stalled:4/4"}))
        << what;
  }
}

namespace {

// After a change the preparation does not cover: waits for the preparation's renewal when
// `renewed`, then ends the host by SIGTERM.
void terminateAfterChange(SignalHost& host, bool renewed, const std::string& what) {
  if (renewed) {
    ASSERT_TRUE(Scenario::waitUntil(
        [&] {
          return has(host.log(),
                     "[INFO] ZeltoCrashReporterSignalHandler: the report is prepared anew");
        },
        10s))
        << what;
  }
  host.kill(SIGTERM);
  const Outcome outcome = host.finish();
  ASSERT_EQ(outcome.signal, SIGTERM) << what << outcome.err;
}

}  // namespace

// A library the host loads after the preparation: the handler leaves the stop to the dispatch
// until the preparation is renewed, and either way the report and its image record list the
// library, so frames in it can be named.
TEST(SignalDispatch, ALibraryLoadedAfterThePreparationIsListedByBothStops) {
  for (const bool renewed : {false, true}) {
    const std::string what = renewed ? "renewed" : "at the signal";
    SignalHost host;
    host.start({"init", "enable:1:2", "threads:2"}, "load-later:libz.so.1");
    ASSERT_TRUE(Scenario::waitUntil([&] { return has(host.log(), kPreparedAhead); }, 10s)) << what;
    Scenario::writeFile(host.s.work() + "/load", "");
    ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(host.s.work() + "/loaded"); }))
        << what;
    ASSERT_NO_FATAL_FAILURE(terminateAfterChange(host, renewed, what));
    const auto report = host.report();
    const auto images = std::find(report.begin(), report.end(), "Binary Images:");
    ASSERT_NE(images, report.end()) << what;
    EXPECT_TRUE(std::any_of(images, report.end(), [](const std::string& line) {
      return line.find("/libz.so.1") != std::string::npos;
    })) << what;
    const auto names = host.reports();
    ASSERT_EQ(names.size(), 1u) << what;
    const std::string record = names[0].substr(0, names[0].rfind('.')) + ".images.json";
    EXPECT_NE(Scenario::read(host.reportFolder() + "/" + record).value_or("").find("libz.so.1"),
              std::string::npos)
        << what;
  }
}

// What the report reads from outside the process, changed after it was prepared: until the
// dispatch has prepared it anew the handler leaves the stop to the dispatch, which prepares it
// again at the signal; once renewed, the handler stops the threads again, and either way the
// report follows the change (here the hang test turned on).
TEST(SignalDispatch, AChangeAfterThePreparationIsFollowedByBothStops) {
  for (const bool renewed : {false, true}) {
    const std::string what = renewed ? "renewed" : "at the signal";
    SignalHost host;
    host.start({"init", "enable:1:2", "pre", "threads:4"}, "spin");
    ASSERT_TRUE(Scenario::waitUntil([&] { return has(host.log(), kPreparedAhead); }, 10s)) << what;
    Scenario::writeFile(host.s.home() + "/Library/Preferences/com.zelto.crashreporter.plist",
                        Scenario::plistXml({{"HangQuitTest", "1"}}));
    Scenario::writeFile(host.reportFolder() + "/crHangTest.hang", "hang");
    ASSERT_NO_FATAL_FAILURE(terminateAfterChange(host, renewed, what));
    const auto names = host.reports();
    ASSERT_EQ(names.size(), 1u) << what;
    EXPECT_EQ(fs::path(names[0]).extension(), ".hang") << what << ": " << names[0];
    EXPECT_EQ(linesStarting(host.out, "stalled:"),
              (std::vector<std::string>{"stalled:3/3", "stalled:3/3"}))
        << what;
    const auto log = host.log();
    const bool byHandler = std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.find("the signal handler of thread") != std::string::npos;
    });
    if (renewed) {
      EXPECT_TRUE(byHandler) << what;
    }
  }
}

TEST(SignalDispatch, PassesSigtermOnAfterTheNormalExitNotice) {
  SignalHost host;
  host.s.startSessionBus();
  host.start({"init", "enable:1:2", "pre", "notify"});
  host.kill(SIGTERM);
  const Outcome outcome = host.finish();
  EXPECT_EQ(outcome.signal, SIGTERM);
  EXPECT_TRUE(has(host.out, "notify:1")) << outcome.out;
  EXPECT_TRUE(linesStarting(host.out, "pre-handler:").empty());
  EXPECT_TRUE(linesStarting(host.out, "post-handler:").empty());
  EXPECT_TRUE(host.reports().empty());
  const auto log = host.log();
  EXPECT_TRUE(has(log, "[INFO] Exiting from CR Signal Handler 15"));
  EXPECT_FALSE(has(log, "[INFO] Suspend all other threads except Signal handler thread"));
}

TEST(SignalDispatch, LeavesAHandlerTheHostInstalledFirst) {
  SignalHost host;
  host.start({"own:15", "init", "enable:1:2", "pre"});
  host.kill(SIGTERM);
  ASSERT_TRUE(host.awaitOwnHandler(1));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(host.alive());
  host.s.signal(host.pid, SIGKILL);
  host.finish();
  EXPECT_EQ(linesStarting(host.out, "own:15:").size(), 1u) << host.outcome.out;
  EXPECT_TRUE(linesStarting(host.out, "pre-handler:").empty());
  EXPECT_TRUE(host.reports().empty());
  const auto log = host.log();
  EXPECT_TRUE(
      has(log, "[ERROR] isDefaultSigactionSetForSignal failed: oldHandler.sa_handler!=SIG_DFL  "));
  EXPECT_TRUE(has(
      log, "[ERROR] isCRSigactionSetForSignal failed: oldHandler.sa_sigaction!=sa.sa_sigaction "));
  EXPECT_FALSE(has(log, "[INFO] Signal 15 is received"));
}

TEST(SignalDispatch, HandsTheSignalToASavedHandlerOnTheDispatchThreadOnce) {
  SignalHost host;
  // The first enable saves the host's handler; the second takes the signal over once the host
  // has put the default action back.
  host.start({"own:15", "init", "enable:1:0", "default:15", "enable:1:3", "pre", "threads:64"});
  host.kill(SIGTERM);
  ASSERT_TRUE(host.awaitOwnHandler(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(host.alive());
  ASSERT_TRUE(host.awaitSent(host.kill(SIGINT)));  // ignored since the first report
  host.kill(SIGTERM);                              // the host's handler again, no report
  ASSERT_TRUE(host.awaitOwnHandler(2));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(host.alive());
  host.s.signal(host.pid, SIGKILL);
  host.finish();

  const auto& out = host.out;
  const auto own = linesStarting(out, "own:15:");
  const auto pre = linesStarting(out, "pre-handler:");
  ASSERT_EQ(own.size(), 2u) << host.outcome.out;
  ASSERT_EQ(pre.size(), 1u) << host.outcome.out;
  EXPECT_EQ(field(own[0], 2), field(pre[0], 4));  // on the dispatch thread
  // The 32 busy workers stood still in the callbacks and run again once the handler runs.
  EXPECT_EQ(linesStarting(out, "stalled:"),
            (std::vector<std::string>{"stalled:32/32", "stalled:32/32"}));
  ASSERT_FALSE(linesStarting(out, "running:").empty()) << host.outcome.out;
  EXPECT_EQ(linesStarting(out, "running:")[0], "running:32");
  EXPECT_EQ(linesStarting(out, "post-handler:").size(), 1u);
  EXPECT_EQ(host.reports().size(), 1u);
  const auto report = host.report();
  EXPECT_GE(std::stoi(value(report, "Thread Count").value_or("0")), 66);
  expectEveryThread(report);
}

TEST(SignalDispatch, ReportsOnlyTheChosenSignals) {
  struct Case {
    std::vector<std::string> commands;
    int signal;
    bool reported;
  };
  const Case cases[] = {
      {{"enable:1:3"}, SIGINT, true},
      {{"enable:1:0"}, SIGTERM, false},
      {{"enable:1:252"}, SIGTERM, false},  // 0x4 to 0x80 select nothing
      {{"enable:1:256"}, SIGPIPE, true},
      {{"enable:1:3", "enable:1:2"}, SIGINT, false},  // dropped again: its own action is back
  };
  for (const Case& c : cases) {
    SignalHost host;
    std::vector<std::string> commands{"init"};
    commands.insert(commands.end(), c.commands.begin(), c.commands.end());
    host.start(commands);
    host.kill(c.signal);
    const Outcome outcome = host.finish();
    const std::string what = c.commands.back() + " signal " + std::to_string(c.signal);
    EXPECT_EQ(outcome.signal, c.signal) << what;
    EXPECT_EQ(host.reports().size(), c.reported ? 1u : 0u) << what;
    EXPECT_EQ(linesStarting(host.out, "post-handler:").size(), c.reported ? 1u : 0u) << what;
  }
}

TEST(SignalDispatch, NamesNoSenderForASignalOfTheKernel) {
  SignalHost host;
  host.start({"init", "enable:1:512", "alarm:1"});
  const Outcome outcome = host.finish();
  EXPECT_EQ(outcome.signal, SIGALRM);
  const auto post = linesStarting(host.out, "post-handler:");
  ASSERT_EQ(post.size(), 1u) << outcome.out;
  EXPECT_EQ(post[0].substr(0, post[0].rfind(':')), "post-handler:14:SIGALRM:PID Is Zero");
  const auto report = host.report();
  EXPECT_EQ(value(report, "Publisher Process PID"), "0");
  EXPECT_EQ(value(report, "Publisher Process Name"), "PID Is Zero");
}

// The zone is taken when the signal comes, not when the library loaded: a host that lived
// past a change of offset (here: TZ set later) gets the dates of the moment of its report.
TEST(SignalDispatch, ReportDatesUseTheZoneOfTheSignalsMoment) {
  SignalHost host;
  host.start({"init", "enable:1:2", "tz:ZCR-5:45"});
  host.kill(SIGTERM);
  EXPECT_EQ(host.finish().signal, SIGTERM);
  const std::string date = value(host.report(), "Date/Time").value_or("");
  ASSERT_GE(date.size(), 5u);
  EXPECT_EQ(date.substr(date.size() - 5), "+0545") << date;
}

TEST(SignalDispatch, GoesOnWhenTheEnablingThreadHasEnded) {
  SignalHost host;
  host.start({"init", "enable-thread:1:2", "threads:4"});
  const pid_t sender = host.kill(SIGTERM);
  const Outcome outcome = host.finish();
  EXPECT_EQ(outcome.signal, SIGTERM);
  EXPECT_EQ(linesStarting(host.out, "post-handler:").size(), 1u) << outcome.out;
  const auto report = host.report();
  EXPECT_EQ(value(report, "Publisher Process PID"), std::to_string(sender));
  // The ended thread has no section; the first thread written takes the crashed heading.
  const auto found = headings(report);
  const int count = std::stoi(value(report, "Thread Count").value_or("0"));
  ASSERT_GE(count, 6);
  std::vector<std::string> expected{"Thread 1 Crashed"};
  for (int i = 2; i <= count; ++i) expected.push_back("Thread " + std::to_string(i));
  EXPECT_EQ(found, expected);
  const auto log = host.log();
  EXPECT_TRUE(has(log, "[INFO] Signal 15 is received"));
}

namespace {

// The pid of the child the host forked ("fork"), once the child has written it.
pid_t forkedChild(const SignalHost& host) {
  pid_t child = -1;
  Scenario::waitUntil(
      [&] {
        const auto text = Scenario::read(host.s.work() + "/child");
        if (text && !text->empty() && text->back() == '\n') child = std::stoi(*text);
        return child > 0;
      },
      20s);
  return child;
}

// The wait status of process `pid` once it has ended and waits to be reaped (the host never
// reaps its child), read from /proc; nothing while it runs.
std::optional<int> endedStatus(pid_t pid) {
  const auto stat = Scenario::read("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;  // from the state on: field 3, 4, ...
  size_t at = paren + 2;
  while (at < stat->size()) {
    size_t end = stat->find(' ', at);
    if (end == std::string::npos) end = stat->size();
    fields.push_back(stat->substr(at, end - at));
    at = end + 1;
  }
  if (fields.empty() || fields[0] != "Z" || fields.size() < 50) return std::nullopt;
  return std::stoi(fields[49]);  // field 52, exit_code
}

}  // namespace

// A child forked after signal handling was switched on has the library's actions but not its
// dispatch: a watched signal sent to the child takes the action the signal had before, in the
// child, and reaches nothing of the parent's. The parent then reports its own signal (SIGINT, so
// a SIGTERM of the child that reached the parent's queue would show as the wrong signal).
TEST(SignalDispatch, AForkedChildTakesTheEarlierActionAndLeavesTheParentAlone) {
  struct Case {
    const char* what;
    std::vector<std::string> commands;
    bool childHandles;  // the earlier action is the host's own handler
  };
  const Case cases[] = {
      {"default action", {"init", "enable:1:3", "pre", "fork"}, false},
      {"host handler",
       {"own:15", "init", "enable:1:0", "default:15", "enable:1:3", "pre", "fork"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignalHost host;
    host.start(c.commands);
    const pid_t child = forkedChild(host);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(host.s.signal(child, SIGTERM));
    if (c.childHandles) {
      ASSERT_TRUE(host.awaitOwnHandler(1));
      EXPECT_FALSE(endedStatus(child).has_value());
      ::kill(child, SIGKILL);
    } else {
      std::optional<int> status;
      ASSERT_TRUE(Scenario::waitUntil([&] { return (status = endedStatus(child)).has_value(); }))
          << "the child did not end";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    }
    EXPECT_TRUE(host.alive());

    const pid_t sender = host.kill(SIGINT);
    EXPECT_EQ(host.finish().signal, SIGINT);
    const auto report = host.report();
    EXPECT_EQ(value(report, "Signal Number"), "2");
    EXPECT_EQ(value(report, "Publisher Process PID"), std::to_string(sender));
    EXPECT_EQ(linesStarting(host.out, "pre-handler:").size(), 1u) << host.outcome.out;
    const auto own = linesStarting(host.out, "own:15:");
    ASSERT_EQ(own.size(), c.childHandles ? 1u : 0u) << host.outcome.out;
    if (c.childHandles) {
      EXPECT_EQ(field(own[0], 2), std::to_string(child));  // in the child
    }
  }
}

// A host that closes every descriptor above 2 after enabling (sandboxing code and some process
// managers do) and opens files of its own under the freed numbers: the queue is gone, so the
// signal takes its earlier action (the default: the host ends), and nothing of the library ever
// writes into the host's files, the log's lines included.
TEST(SignalDispatch, AHostThatClosedTheQueueStillEndsBySigtermAndKeepsItsFiles) {
  SignalHost host;
  host.start({"init", "enable:1:2", "close-above-2:32"});
  host.kill(SIGTERM);
  const Outcome outcome = host.finish(20s);
  EXPECT_FALSE(outcome.timedOut) << "the signal was swallowed";
  EXPECT_EQ(outcome.signal, SIGTERM);
  for (int k = 0; k < 32; ++k) {
    const std::string path = host.s.work() + "/own-" + std::to_string(k);
    EXPECT_EQ(Scenario::read(path), "") << path;
  }
}

// The log around a report, in order, for a plain report, the hang test, no preference list, and
// a session id the host sets inside its pre-handler (read after it, so the host's id wins).
TEST(SignalDispatch, LogsTheReportsStepsInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> commands;
    void (*before)(SignalHost& host);  // after the host is ready, before the signal
    // Expected in this order (other lines may come between); {path} is the report's path,
    // {handoff} the hand-off file's, {pid} the host's.
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  const auto os = platform::operatingSystemVersion();
  const std::string osLine =
      std::string("[INFO] ZeltoCrashReportGenerateSignalReport: OSversion ") +
      (os && os->major >= 12 ? "Mac OS 12 or greater" : "Mac OS 11.x or less");
  const std::vector<std::string> start = {
      "[INFO] Inside ZeltoCrashReporterSignalHandler",
      "[INFO] Suspend all other threads except Signal handler thread",
      "[INFO] Prehandler is set",
      "[INFO] Disabling default sigaction sa which was set to method, extracting siginfo for "
      "SIGINT, SIGTERM, SIGPROF,SIGPIPE, SIGXCPU, SIGXFSZ, SIGALRM, SIGVTALRM",
      "[INFO] Signal 15 is received",
      "[INFO] Inside ZeltoCrashReportGenerateSignalReport",
      "[INFO] Inside ZCRGetPelumbradata: Fetch Starwick Session ID from "
      "~/Library/Logs/Zelto/PelumbraQN/SessionInfo",
      "[INFO] Inside ZCRSetPelumbraLogPath"};
  const auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = start;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const Case cases[] = {
      {"basic",
       {"init", "enable:1:2", "pre"},
       nullptr,
       with({"[INFO] Starwick Session ID file will be created at : {handoff}", osLine,
             "[INFO] ZeltoCrashReporterAddDataToCrashLog: Process:      signal_host [{pid}]",
             "[INFO] Crash log Content: {path}"}),
       {"[INFO] ZeltoCrashReporterAddDataToCrashLog: Crash log path not found"}},
      {"hang test",
       {"init", "enable:1:2", "pre"},
       [](SignalHost& host) {
         Scenario::writeFile(host.s.home() + "/Library/Preferences/com.zelto.crashreporter.plist",
                             Scenario::plistXml({{"HangQuitTest", "1"}}));
         Scenario::writeFile(host.reportFolder() + "/crHangTest.hang", "hang");
       },
       with({"[INFO] Starwick Session ID file will be created at : {handoff}",
             "[INFO] ZeltoCrashReporterAddDataToCrashLog: Process:      signal_host [{pid}]",
             "[INFO] Crash log Content: {path}"}),
       {osLine}},
      {"no preference list",
       {"init", "enable:1:2", "pre"},
       [](SignalHost& host) {
         fs::remove(host.s.home() + "/Library/Preferences/com.zelto.crashreporter.plist");
       },
       with({"[INFO] Starwick Session ID file will be created at : {handoff}",
             "[INFO] ZeltoCrashReporterAddDataToCrashLog: Crash log path not found",
             "[INFO] Crash log Content: "}),
       {osLine}},
      {"session id set in the pre-handler",
       {"init", "enable:1:2", "pre-session:from-the-pre-handler"},
       nullptr,
       {"[INFO] Suspend all other threads except Signal handler thread", "[INFO] Prehandler is set",
        "[INFO] SetCRStarwickSessionId is called with Starwick Session ID: from-the-pre-handler",
        "[INFO] Signal 15 is received", "[INFO] Inside ZCRSetPelumbraLogPath",
        "[INFO] Starwick Session ID file already exists at : {handoff}", osLine,
        "[INFO] Crash log Content: {path}"},
       {"[INFO] Starwick Session ID file will be created at : {handoff}"}},
  };
  for (const Case& c : cases) {
    SignalHost host;
    host.start(c.commands);
    if (c.before != nullptr) c.before(host);
    host.kill(SIGTERM);
    const Outcome ended = host.finish();
    EXPECT_EQ(ended.signal, SIGTERM) << c.what << " " << ended.status << "\n"
                                     << ended.err.substr(0, 3000);
    const auto names = host.reports();
    const std::string path = names.size() == 1 ? host.reportFolder() + "/" + names[0] : "";
    const std::string handOff =
        host.s.zeltoLogs() + "/pelumbraData_" + std::to_string(host.pid) + ".swlog";
    const auto fill = [&](std::string line) {
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"{path}", path},
                                       {"{handoff}", handOff},
                                       {"{pid}", std::to_string(host.pid)}}) {
        for (size_t at; (at = line.find(key)) != std::string::npos;)
          line.replace(at, key.size(), value);
      }
      return line;
    };
    const auto log = host.log();
    auto from = log.begin();
    for (const std::string& expected : c.expected) {
      const auto found = std::find(from, log.end(), fill(expected));
      ASSERT_NE(found, log.end()) << c.what << ": no " << fill(expected)
                                  << " after the line before";
      from = found + 1;
    }
    for (const std::string& absent : c.absent) {
      EXPECT_FALSE(has(log, fill(absent))) << c.what << ": " << fill(absent);
    }
    if (std::string(c.what) == "hang test") {
      EXPECT_EQ(path.substr(path.size() - 5), ".hang") << path;
    }
    if (std::string(c.what) == "session id set in the pre-handler") {
      EXPECT_EQ(Scenario::read(handOff), "StarwickSessionId:  from-the-pre-handler");
    }
  }
}
