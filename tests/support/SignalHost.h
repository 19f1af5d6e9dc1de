// A signal host (tests/hosts/signal_host) in a scenario of its own, and readers for what it
// prints and the report it leaves.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/HostRun.h"
#include "tests/support/Scenario.h"

namespace zcrtest {

inline std::vector<std::string> split(const std::string& text) {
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
inline std::vector<std::string> linesStarting(const std::vector<std::string>& lines,
                                              const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

inline bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Field `n` (from 0) of a line split at ':'.
inline std::string field(const std::string& line, size_t n) {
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
  pid_t start(std::vector<std::string> commands, const std::string& then = "pause",
              const Environment& env = {}) {
    commands.push_back("ready");
    commands.push_back(then);
    ::unlink((s.work() + "/ready").c_str());  // left by an earlier run of the same host
    pid = s.start(commands, env);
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
    return Scenario::waitUntil(
        [&] {
          siginfo_t info{};
          return waitid(P_PID, static_cast<id_t>(sender), &info, WEXITED | WNOHANG | WNOWAIT) ==
                     0 &&
                 info.si_pid == sender;
        },
        20s);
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
  // "_<pid>_" of the host's report names, appended piece by piece: GCC 12 at -O3 takes
  // `"_" + std::string&&` for an overlapping copy.
  std::string pidTag() const { return std::string("_").append(std::to_string(pid)).append("_"); }

  std::vector<std::string> reports() const {
    std::vector<std::string> found;
    const std::string tag = pidTag();
    for (const auto& name : Scenario::list(reportFolder())) {
      // The image record and the minidump beside a report are no reports.
      if (name.find(tag) != std::string::npos && !name.ends_with(".images.json") &&
          !name.ends_with(".dmp")) {
        found.push_back(name);
      }
    }
    return found;
  }
  std::string reportFolder() const { return s.home() + "/Library/Logs/DiagnosticReports"; }
  std::vector<std::string> report() const {
    const auto names = reports();
    if (names.size() != 1) return {};
    return split(Scenario::read(reportFolder() + "/" + names[0]).value_or(""));
  }
  // The minidumps beside the reports.
  std::vector<std::string> minidumps() const {
    std::vector<std::string> found;
    const std::string tag = pidTag();
    for (const auto& name : Scenario::list(reportFolder())) {
      if (name.find(tag) != std::string::npos && name.ends_with(".dmp")) found.push_back(name);
    }
    return found;
  }
  std::vector<std::string> log() const { return messagesOf(s.clientLog(pid)); }

  Scenario s{"signal_host"};
  pid_t pid = -1;
  std::vector<pid_t> senders;
  Outcome outcome;
  std::vector<std::string> out;
};

// The report's value for `key` ("Key:      value").
inline std::optional<std::string> value(const std::vector<std::string>& report,
                                        const std::string& key) {
  for (const auto& line : report) {
    if (line.rfind(key + ":      ", 0) == 0) return line.substr(key.size() + 7);
  }
  return std::nullopt;
}

// The thread headings of a report, in order.
inline std::vector<std::string> headings(const std::vector<std::string>& report) {
  std::vector<std::string> found;
  for (const auto& line : report) {
    if (line.rfind("Thread ", 0) == 0 && line.find(":      ") != std::string::npos &&
        line.rfind("Thread Count", 0) != 0)
      found.push_back(line.substr(0, line.find(':')));
  }
  return found;
}

// Every thread the report lists has its section: Thread 0 Crashed, then 1, 2, ...
inline void expectEveryThread(const std::vector<std::string>& report) {
  const int count = std::stoi(value(report, "Thread Count").value_or("0"));
  std::vector<std::string> expected{"Thread 0 Crashed"};
  for (int i = 1; i < count; ++i) expected.push_back("Thread " + std::to_string(i));
  EXPECT_EQ(headings(report), expected);
  EXPECT_EQ(value(report, "Crashed Thread"), "0");
}

}  // namespace zcrtest
