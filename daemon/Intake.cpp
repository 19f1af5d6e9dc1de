// The daemon's intake of a crashed host's reports.
#include "daemon/Intake.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "delivery/Queue.h"
#include "delivery/QueueScan.h"
#include "delivery/Report.h"
#include "platform/process/Namespace.h"
#include "platform/process/Process.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Files.h"
#include "platform/text/Utf8.h"

namespace intake {

using Json = nlohmann::json;

namespace {

// Turns the host's argument list into a description of its application, gathers the reports the
// ended host left and puts each in the delivery queue. Termination reports come from the shared
// DiagnosticReports folder; fault reports come from the host's own dump folders, after a wait for
// a writer still at work and a finishing pass over what it left incomplete. Both kinds go through
// the same filter on name, age and header. The constants are positions in the argument list, where
// the program name is already gone, so the host's pid is at 0.
constexpr int kHostPid = 0, kAppName = 1, kAppVersion = 2, kIcon = 3, kMessage = 10,
              kProductVersion = 11, kProductBuild = 12, kTitle = 15, kShowOnlyOnce = 16,
              kScale = 17, kDialogForSignals = 18, kDialogOptions = 19, kEmail = 20, kWaitTime = 23,
              kUserGuid = 25;

// Names with a leading dot are refused first, so ".in-progress" and an ".unfinished.<name>" file
// never count as reports, even when the latter ends in ".ips". A bare extension with nothing
// before it is refused too.
bool isReportName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (const char* extension : {".ips", ".crash", ".hang"}) {
    const std::string e = extension;
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
      return true;
  }
  return false;
}

// lstat does not follow links, so a symbolic link counts as no report even when it points to one.
std::optional<int64_t> modifiedAt(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<int64_t>(info.st_mtime);
}

// Reports in `folder` whose header names process `pid`, whose name names it as a process of the
// daemon's PID namespace (another namespace's process of this pid names its reports otherwise),
// and that were made since `since`.
std::vector<std::string> reportsOf(const std::string& folder, long pid, int64_t since) {
  // In the initial PID namespace the suffix is empty and pid 4321 gives "4321"; elsewhere it gives
  // "4321-ns<id>".
  const std::string ours = std::to_string(pid) + platform::pidNamespaceSuffix();
  std::vector<std::string> found;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* item = readdir(dir)) {
    if (!isReportName(item->d_name) || delivery::processPartOf(item->d_name, pid) != ours) {
      continue;
    }
    const std::string path = folder + "/" + item->d_name;
    const auto modified = modifiedAt(path);
    // Pids are reused: a report older than the host's start belongs to an earlier process with the
    // same number.
    if (!modified || *modified < since) continue;
    const auto head = platform::readRegularFile(path, 4096);
    if (!head) continue;
    const auto report = delivery::parseReport(*head);
    const auto process = report.value("Process");
    // The file name alone does not decide: the pid in the report's own "Process" line has to agree
    // with it.
    if (process && delivery::processIdOf(*process) == pid) found.push_back(path);
  }
  closedir(dir);
  // readdir gives no particular order; sorting makes the order of queueing repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

bool processLives(long pid) {
  // Signal 0 only tests for existence, and EPERM means the process is there but belongs to someone
  // else. Zero and negative numbers address process groups in kill, so they are ruled out first.
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// CrashHandler announces a report in progress with ".in-progress" holding its pid; waits while
// that file is there and its writer lives, at most 30 s.
void waitForReportInProgress(const std::string& folder) {
  // The steady clock keeps the 30 s limit unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const auto text = platform::readRegularFile(folder + "/.in-progress", 64);
    if (!text) return;
    std::string digits;
    for (char c : *text) {
      if (c >= '0' && c <= '9') digits += c;
    }
    // Nine digits at most keep std::stol and the cast to pid_t in range. Text without a digit
    // names no writer, so there is nothing to wait for.
    if (digits.empty() || digits.size() > 9 || !processLives(std::stol(digits))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A fault report whose writer ended before it was in place (".unfinished.<name>" beside its
// minidump, or an ".in-progress" left behind) is finished from its minidump by the finisher
// beside CrashHandler, in the framework this daemon belongs to
// (Versions/A/Zelto Crash Handler.app/Contents/MacOS/<daemon>).
void finishFaultReports(const std::string& folder) {
  bool unfinished = false;
  if (DIR* directory = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      const std::string name = entry->d_name;
      unfinished = unfinished || name == ".in-progress" || name.rfind(".unfinished.", 0) == 0;
    }
    closedir(directory);
  }
  if (!unfinished) return;
  char self[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  std::string versionA(self, static_cast<size_t>(length));
  // Four steps up drop the daemon's name, "MacOS", "Contents" and "Zelto Crash Handler.app", which
  // leaves "Versions/A".
  for (int up = 0; up < 4; ++up) versionA = platform::deletingLastPathComponent(versionA);
  int error = 0;
  const auto task = platform::Task::launch(versionA + "/FaultFinisher", {folder}, error);
  // The caller lists the folder right after this, so a report finished within the 30 s is picked
  // up in the same pass.
  if (task) task->waitUntilExit(std::chrono::seconds(30));
}

int numberOr(const std::string& text, int fallback) {
  // Nine characters always fit an int. The character test still lets "-" or "--5" through;
  // std::stoi throws on these and the fallback is returned. "1.5" fails here because of its dot.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("-0123456789") != std::string::npos) {
    return fallback;
  }
  try {
    return std::stoi(text);
  } catch (...) {
    return fallback;
  }
}

// The two switches have opposite defaults: an empty argument leaves showOnlyOnce off, since only
// "1" sets it, and dialogForSignals on, since only "0" clears it.
Json hostOf(const std::vector<std::string>& a) {
  return {{"pid", a[kHostPid]},
          {"appName", a[kAppName]},
          {"appVersion", a[kAppVersion]},
          {"productVersion", a[kProductVersion]},
          {"productBuild", a[kProductBuild]},
          {"icon", a[kIcon]},
          {"title", a[kTitle]},
          {"message", a[kMessage]},
          {"showOnlyOnce", a[kShowOnlyOnce] == "1"},
          {"scale", numberOr(a[kScale], 1)},
          {"dialogForSignals", a[kDialogForSignals] != "0"},
          {"dialogOptions", numberOr(a[kDialogOptions], 0)},
          {"email", a[kEmail]},
          {"waitSeconds", numberOr(a[kWaitTime], 600)},
          {"crashReporter", a[4]}};
}

}  // namespace

// The pid argument must already be checked as a plain decimal number, as main does: std::stoi
// throws on anything else.
Json applicationOf(const std::vector<std::string>& a,
                  const std::optional<std::string>& uploadAddress) {
  // "ver" prefers the product version: with appVersion "120" and productVersion "2.1" it is "2.1",
  // and with an empty productVersion it is "120".
  Json application = {{"appName", a[kAppName]},
          {"appVersion", a[kAppVersion]},
          {"productVersion", a[kProductVersion]},
          {"productBuild", a[kProductBuild]},
          {"crashReporter", a[4]},
          {"fields",
           {{"prod", a[kAppName]},
            {"ver", a[kProductVersion].empty() ? a[kAppVersion] : a[kProductVersion]},
            {"build", a[kProductBuild]},
            {"guid", a[kUserGuid]},
            {"email", a[kEmail]}}},
          {"host", hostOf(a)}};
  if (uploadAddress) application["host"]["uploadAddress"] = *uploadAddress;
  // As the reports' "Path" line has it: valid UTF-8.
  if (const auto executable = platform::executablePathOf(std::stoi(a[kHostPid]))) {
    // An invalid byte can grow into U+FFFD, three bytes in UTF-8, so a path of 10 bytes gets a
    // buffer of 31. The returned length then trims it.
    std::string valid(executable->size() * 3 + 1, '\0');
    valid.resize(platform::copyAsValidUtf8(executable->data(), executable->size(), valid.data(),
                                           valid.size()));
    application["executable"] = valid;
  }
  return application;
}

std::vector<Taken> takeHostReports(const std::vector<std::string>& a,
                                   std::optional<int64_t> hostStart, bool terminationReports,
                                   const std::optional<std::string>& uploadAddress) {
  std::vector<Taken> taken;
  const long pid = std::stol(a[kHostPid]);
  const int64_t now = delivery::nowSeconds();
  // File times are compared in whole seconds, hence one second of slack: a host started at 1000
  // accepts reports from 999 on. With the start unknown and now at 5000, the limit is 4880.
  const int64_t since = hostStart ? *hostStart - 1 : now - 120;
  const Json application = applicationOf(a, uploadAddress);

  struct Found {
    std::string path, kind;
  };
  std::vector<Found> found;
  if (terminationReports) {
    for (const auto& path :
         reportsOf(platform::expandTilde("~/Library/Logs/DiagnosticReports"), pid, since)) {
      found.push_back({path, "termination"});
    }
  }
  for (const auto& build : delivery::dumpFoldersOf(application)) {
    const std::string folder = build + "/" + a[kHostPid];
    if (!platform::isDirectory(folder)) continue;
    // The order matters: wait for the writer, finish what it left behind, then list. Listing
    // earlier would miss reports completed by either step.
    waitForReportInProgress(folder);
    finishFaultReports(folder);
    for (const auto& path : reportsOf(folder, pid, since)) found.push_back({path, "fault"});
  }
  // Without a report no crash time is recorded either.
  if (found.empty()) return taken;

  const std::string process = a[kHostPid] + platform::pidNamespaceSuffix();
  int64_t lastCrash = 0;
  for (const auto& [path, kind] : found) {
    const auto entry = delivery::entryFor(application, path, kind, process, std::nullopt);
    // The newest timestamp among the reports wins, and a report counts even when its entry cannot
    // be written. One without a timestamp contributes 0, which is never recorded.
    lastCrash = std::max(lastCrash, entry.fields.value("timestamp", int64_t{0}));
    if (const auto queued = delivery::enqueue(entry, now)) {
      // The caller starts the crash reporter only for entries with added set, so a report queued
      // before is not announced twice.
      taken.push_back({path, queued->path, queued->added, false});
    } else {
      // A later daemon start or crash reporter run finds the report again.
      taken.push_back({path, std::string(), false, true});
    }
  }
  if (lastCrash > 0) delivery::recordLastCrash(application, lastCrash);
  return taken;
}

bool launchCrashReporter(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty() || program[0] != '/' || !platform::isRegularFile(program) ||
      access(program.c_str(), X_OK) != 0) {
    return false;
  }
  // The error code goes no further; the caller learns only whether the launch succeeded.
  int error = 0;
  return platform::RunningApplication::launch(program, arguments, error) != nullptr;
}

}  // namespace intake
