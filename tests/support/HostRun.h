// Runs a test host through a list of commands and gathers what it left: its log messages and
// the starts its daemons journaled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/Scenario.h"

namespace zcrtest {

struct HostRun {
  pid_t pid = -1;
  Outcome outcome;
  std::vector<std::string> log;         // "[LEVEL] message" per line of the CRClient log
  std::vector<nlohmann::json> journal;  // every event of its daemons
  std::vector<nlohmann::json> starts;   // the "start" events, in order
};

// Runs the host with "pid" first and, after each command, a wait until every daemon it launched
// is sure to journal its start before a relaunch ends it, and a pause of `spacing`; then waits
// until each daemon started has ended (they end with their host).
HostRun runHost(Scenario& s, const std::vector<std::string>& commands,
                std::chrono::milliseconds spacing = std::chrono::milliseconds(0));

// "[LEVEL] message" of each log line.
std::vector<std::string> messagesOf(const std::vector<std::string>& lines);
// Whether lines starting with each of `prefixes` occur in that order (others may come between).
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes);
bool contains(const std::vector<std::string>& lines, const std::string& prefix);
std::string joined(const std::vector<std::string>& lines);

// Points the framework copy's preferenceServerURI at `url`.
void setPreferenceServer(const Scenario& s, const std::string& url);

}  // namespace zcrtest
