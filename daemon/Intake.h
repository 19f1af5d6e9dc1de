// What the daemon does when its host has ended without the normal-exit notice: finds the host's
// reports, records the crash time and adds each report to the delivery queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace intake {

struct Taken {
  std::string report;
  std::string entry;
  bool added = false;  // false: another daemon instance had queued it already
};

// `arguments`: the host's thirty arguments. Termination reports: in DiagnosticReports, whose
// "Process" line names the host's pid, made since `hostStart` (seconds since 1970; unknown:
// within the last two minutes). Fault reports: in the host's dump folder, once CrashHandler's
// ".in-progress" is gone or its writer has ended (at most 30 s).
// `uploadAddress`: where the host's reports go, as chosen while the host ran (each entry's
// "host" gets it as "uploadAddress"); nothing leaves the choice to the crash reporter.
std::vector<Taken> takeHostReports(const std::vector<std::string>& arguments,
                                   std::optional<int64_t> hostStart,
                                   const std::optional<std::string>& uploadAddress = std::nullopt);

// Starts the crash reporter detached, so no daemon waits for it. Only an absolute path to an
// executable regular file is started.
bool launchCrashReporter(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace intake
