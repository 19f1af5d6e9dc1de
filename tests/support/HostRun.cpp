/*
 * Runs a host process and turns its output, client log and daemon journal into one HostRun for a
 * test to check. The pid the host prints first is the key to the other two, so without it runHost
 * records a test failure and returns early. The remaining functions cut log lines down to level
 * and message, match them by prefix, and edit the framework's Info.plist as plain text.
 */
#include "tests/support/HostRun.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zcrtest {

HostRun runHost(Scenario& s, const std::vector<std::string>& commands,
                std::chrono::milliseconds spacing) {
  std::vector<std::string> args{"pid"};
  for (const auto& command : commands) {
    args.push_back(command);
    args.push_back("settle");
    if (spacing.count() > 0) args.push_back("sleep:" + std::to_string(spacing.count()));
  }
  HostRun run;
  run.outcome = s.run(args);
  if (run.outcome.out.rfind("pid:", 0) != 0) {
    ADD_FAILURE() << "host printed no pid: " << run.outcome.out << run.outcome.err;
    return run;
  }
  // Skips the four characters of "pid:"; atoi then stops at the first character that is no digit.
  run.pid = std::atoi(run.outcome.out.c_str() + 4);
  const auto count = [&](const char* kind) {
    size_t n = 0;
    for (const auto& event : run.journal) n += event.value("event", "") == kind;
    return n;
  };
  // Each poll reads the journal afresh. Equal counts also hold at 0 and 0, so a host without
  // daemons passes at once; after a timeout the run keeps the journal read last.
  Scenario::waitUntil([&] {
    run.journal = s.journal(run.pid);
    return count("start") == count("end");
  });
  for (const auto& event : run.journal) {
    if (event.value("event", "") == "start") run.starts.push_back(event);
  }
  run.log = messagesOf(s.clientLog(run.pid));
  return run;
}

std::vector<std::string> messagesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    const auto level = line.find(']');
    const auto value = line.find(" | VALUE:");
    const auto detail = line.rfind(" | DETAIL:");
    if (level == std::string::npos || value == std::string::npos || detail == std::string::npos ||
        detail < value) {
      continue;
    }
    // The 9 is the length of " | VALUE:". For example "[INFO] | VALUE:started | DETAIL:x" becomes
    // "[INFO] started".
    messages.push_back(line.substr(0, level + 1) + " " + line.substr(value + 9, detail - value - 9));
  }
  return messages;
}

bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
  size_t next = 0;
  for (const auto& line : lines) {
    // A line advances by one prefix at most, so a prefix given twice needs two matching lines.
    if (next < prefixes.size() && line.rfind(prefixes[next], 0) == 0) ++next;
  }
  return next == prefixes.size();
}

bool contains(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

void setPreferenceServer(const Scenario& s, const std::string& url) {
  const std::string path = s.frameworkA() + "/Resources/Info.plist";
  const auto info = Scenario::read(path);
  if (!info) {
    ADD_FAILURE() << "no " << path;
    return;
  }
  std::string text = *info;
  const auto key = text.find("<key>preferenceServerURI</key>");
  // A failed search hands npos down the chain, so the one check of the last position covers all
  // three.
  const auto open = key == std::string::npos ? key : text.find("<string>", key);
  const auto close = open == std::string::npos ? open : text.find("</string>", open);
  if (close == std::string::npos) {
    ADD_FAILURE() << "no preferenceServerURI in " << path;
    return;
  }
  text.replace(open + 8, close - open - 8, url);
  Scenario::writeFile(path, text);
}

}  // namespace zcrtest
