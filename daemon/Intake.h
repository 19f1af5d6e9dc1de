// What the daemon does when its host has ended without the normal-exit notice: finds the host's
// reports, records the crash time and adds each report to the delivery queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace intake {

struct Taken {
  std::string report;
  std::string entry;
  bool added = false;   // false: another daemon instance had queued it already
  bool failed = false;  // the entry could not be written (a full disk): no entry
};

// The host's application as the delivery scan takes it (delivery/QueueScan.h), from the host's
// thirty arguments and, while the host runs, its executable.
// `uploadAddress`: where the host's reports go, as chosen while the host ran (the application's
// "host" gets it as "uploadAddress"); nothing leaves the choice to the crash reporter.
nlohmann::json applicationOf(const std::vector<std::string>& arguments,
                             const std::optional<std::string>& uploadAddress = std::nullopt);

// `arguments`: the host's thirty arguments. Termination reports (unless `terminationReports` is
// false: the host posted the normal-exit notice): in DiagnosticReports, whose "Process" line
// names the host's pid, made since `hostStart` (seconds since 1970; unknown: within the last two
// minutes). Fault reports: in the host's dump folder, once CrashHandler's ".in-progress" is gone
// or its writer has ended (at most 30 s). Either kind's name names the host as a process of the
// daemon's PID namespace.
std::vector<Taken> takeHostReports(const std::vector<std::string>& arguments,
                                   std::optional<int64_t> hostStart, bool terminationReports,
                                   const std::optional<std::string>& uploadAddress = std::nullopt);

// Starts the crash reporter detached, so no daemon waits for it. Only an absolute path to an
// executable regular file is started.
bool launchCrashReporter(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace intake
