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

#include "support/Scenario.h"

using zcrtest::Outcome;
using zcrtest::Scenario;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The lines starting with `prefix`.
std::vector<std::string> linesStarting(const std::vector<std::string>& lines,
                                       const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Field `n` (from 0) of a line split at ':'.
std::string field(const std::string& line, size_t n) {
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    start = line.find(':', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  return line.substr(start, line.find(':', start) - start);
}

// One host in a scenario of its own, with the debug log on and the preference server pointed at
// a closed loopback port.
class SignalHost {
 public:
  SignalHost() {
    s.enableDebugLog();
    const std::string info = s.frameworkA() + "/Resources/Info.plist";
    std::string text = Scenario::read(info).value_or("");
    const auto key = text.find("<key>preferenceServerURI</key>");
    const auto open = text.find("<string>", key);
    const auto close = text.find("</string>", open);
    if (key == std::string::npos || close == std::string::npos) {
      ADD_FAILURE() << "no preferenceServerURI in " << info;
    } else {
      text.replace(open + 8, close - open - 8, "http://127.0.0.1:9");
      Scenario::writeFile(info, text);
    }
  }

  // Starts the host with `commands` followed by "ready" and `then`; waits until it is ready.
  pid_t start(std::vector<std::string> commands, const std::string& then = "pause") {
    commands.push_back("ready");
    commands.push_back(then);
    pid = s.start(commands);
    EXPECT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }, 20s))
        << "the host never got ready";
    return pid;
  }

  // Sends `signal` with /bin/kill; returns the sender's pid. The sender is reaped only after
  // the host has ended, so the host finds it (a zombie by then) however late its handler runs.
  pid_t kill(int signal) {
    const pid_t sender =
        s.startProgram("/bin/kill", {"-s", std::to_string(signal), std::to_string(pid)});
    senders.push_back(sender);
    return sender;
  }

  // Waits until the sender has sent its signal and ended; it stays unreaped, as kill() says.
  bool awaitSent(pid_t sender) const {
    return Scenario::waitUntil([&] {
      siginfo_t info{};
      return waitid(P_PID, static_cast<id_t>(sender), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == sender;
    }, 20s);
  }

  // Waits until the host's own handler has run `times` times in all.
  bool awaitOwnHandler(size_t times) const {
    return Scenario::waitUntil(
        [&] { return Scenario::lines(s.work() + "/own.txt").size() >= times; }, 20s);
  }

  Outcome finish(std::chrono::milliseconds timeout = 30s) {
    outcome = s.wait(pid, timeout);
    out = split(outcome.out);
    for (pid_t sender : senders) {
      const Outcome sent = s.wait(sender);
      EXPECT_TRUE(sent.exited && sent.status == 0) << sent.err;
    }
    senders.clear();
    return outcome;
  }

  bool alive() const { return ::kill(pid, 0) == 0; }

  std::vector<std::string> reports() const {
    std::vector<std::string> found;
    const std::string tag = "_" + std::to_string(pid) + "_";
    for (const auto& name : Scenario::list(reportFolder())) {
      if (name.find(tag) != std::string::npos) found.push_back(name);
    }
    return found;
  }
  std::string reportFolder() const { return s.home() + "/Library/Logs/DiagnosticReports"; }
  std::vector<std::string> report() const {
    const auto names = reports();
    if (names.size() != 1) return {};
    return split(Scenario::read(reportFolder() + "/" + names[0]).value_or(""));
  }
  std::vector<std::string> log() const {
    std::vector<std::string> messages;
    for (const auto& line : s.clientLog(pid)) {
      const auto level = line.find(']');
      const auto value = line.find(" | VALUE:");
      const auto detail = line.rfind(" | DETAIL:");
      if (level == std::string::npos || value == std::string::npos ||
          detail == std::string::npos || detail < value)
        continue;
      messages.push_back(line.substr(0, level + 1) + " " +
                         line.substr(value + 9, detail - value - 9));
    }
    return messages;
  }

  Scenario s{"signal_host"};
  pid_t pid = -1;
  std::vector<pid_t> senders;
  Outcome outcome;
  std::vector<std::string> out;
};

// The report's value for `key` ("Key:      value").
std::optional<std::string> value(const std::vector<std::string>& report, const std::string& key) {
  for (const auto& line : report) {
    if (line.rfind(key + ":      ", 0) == 0) return line.substr(key.size() + 7);
  }
  return std::nullopt;
}

// The thread headings of a report, in order.
std::vector<std::string> headings(const std::vector<std::string>& report) {
  std::vector<std::string> found;
  for (const auto& line : report) {
    if (line.rfind("Thread ", 0) == 0 && line.find(":      ") != std::string::npos &&
        line.rfind("Thread Count", 0) != 0)
      found.push_back(line.substr(0, line.find(':')));
  }
  return found;
}

// Every thread the report lists has its section: Thread 0 Crashed, then 1, 2, ...
void expectEveryThread(const std::vector<std::string>& report) {
  const int count = std::stoi(value(report, "Thread Count").value_or("0"));
  std::vector<std::string> expected{"Thread 0 Crashed"};
  for (int i = 1; i < count; ++i) expected.push_back("Thread " + std::to_string(i));
  EXPECT_EQ(headings(report), expected);
  EXPECT_EQ(value(report, "Crashed Thread"), "0");
}

}  // namespace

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
  EXPECT_EQ(linesStarting(out, "stalled:"), (std::vector<std::string>{"stalled:4/4", "stalled:4/4"}));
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
  EXPECT_TRUE(has(log, "[ERROR] isDefaultSigactionSetForSignal failed: oldHandler.sa_handler!=SIG_DFL  "));
  EXPECT_TRUE(has(log, "[ERROR] isCRSigactionSetForSignal failed: oldHandler.sa_sigaction!=sa.sa_sigaction "));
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
  host.kill(SIGTERM);  // the host's handler again, no report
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
  EXPECT_EQ(linesStarting(out, "stalled:"), (std::vector<std::string>{"stalled:32/32", "stalled:32/32"}));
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
  Scenario::waitUntil([&] {
    const auto text = Scenario::read(host.s.work() + "/child");
    if (text && !text->empty() && text->back() == '\n') child = std::stoi(*text);
    return child > 0;
  }, 20s);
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
      {"host handler", {"own:15", "init", "enable:1:0", "default:15", "enable:1:3", "pre", "fork"},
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
