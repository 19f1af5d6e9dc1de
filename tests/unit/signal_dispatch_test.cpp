// Watched signals sent for real, from another process (kill) or by the kernel, to a host inside
// its own app bundle: the callbacks, the report, the stop and resumption of every thread, and how
// the host ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/SignalHost.h"

using namespace zcrtest;
using namespace std::chrono_literals;

TEST(SignalDispatch, ReportsSigtermBetweenTheCallbacksThenEndsByIt) {
  SignalHost host;
  host.start({"init", "enable:1:2", "pre", "threads:6"}, "spin");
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
  EXPECT_TRUE(has(log, "[INFO] Suspend all other threads except Signal handler thread"));
  EXPECT_TRUE(has(log, "[INFO] Prehandler is set"));
  EXPECT_TRUE(has(log, "[INFO] Signal 15 is received"));
  EXPECT_FALSE(has(log, "[INFO] ZeltoCrashReporterSignalHandler is running in main thread"));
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
