// Switching signal watching on, in the test process itself: which signals get the library's
// action and a queue registration, what is given back, the daemon slots and the relaunches they
// cause, and the refusals. Each test runs its body in a child run of itself, whose home and debug
// log are the scenario's. No watched signal is sent here; the scenarios with real signals run a
// host of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "ZeltoCrashReporterFramework/SignalHandling.h"
#include "platform/Process.h"
#include "platform/SignalQueue.h"
#include "tests/support/Scenario.h"

using zcrtest::Scenario;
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
    messages.push_back(line.substr(0, level + 1) + " " + line.substr(value + 9, detail - value - 9));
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
  EXPECT_EQ(logSince(s, from),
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
    for (const auto& line : log) flagLines += line.find("ZCRSetEnabledSignalFlag: ") != std::string::npos;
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
  const auto probe = std::find(log.begin(), log.end(), "[INFO] Inside isDefaultsigactionsetforsignal 15");
  ASSERT_NE(probe, log.end());
  ASSERT_GE(log.end() - probe, 6);
  EXPECT_EQ(std::vector<std::string>(probe, probe + 6),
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
