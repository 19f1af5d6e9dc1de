// Zelto Crash Handler: the crash-reporter daemon a host's library launches and relaunches.
//
// Command line: exactly thirty arguments after the program name, the host's argument list in
// its fixed order; the first is the host's process id (decimal digits). Anything else is refused
// with a message on standard error and exit status 2.
//
// While it runs, the daemon
//   - queues the reports of its host's application that no entry names yet (a host that ended
//     with its daemon, or without one; see delivery/QueueScan.h), then starts the crash reporter
//     (the host's argument 4) with --due when the delivery queue holds entries due for it, so
//     every start sends what earlier ones left;
//   - watches the host process (pidfd) and ends when the host ends; a host that ends without
//     the normal-exit notice leaves its reports, which the daemon adds to the delivery queue
//     (see Intake.h) before it starts the crash reporter for them and ends; after the notice
//     only fault reports (the notice means no report for a termination signal, and a host may
//     still fault on its way out);
//   - ends on SIGTERM, SIGINT or SIGHUP;
//   - listens on the session bus (DBUS_SESSION_BUS_ADDRESS) for the signal
//     path "/com/zelto/crashreporter", interface "com.zelto.crashreporter",
//     member "appTerminatedNormally", body a{ss} such as {"pid": "<pid>"}. A notice is its host's
//     when "pid" is the host's and "pidNamespace" the daemon's own PID namespace (absent: the
//     initial one), since a pid alone names a process only within one namespace.
//     Without a reachable bus it goes on without.
//
// Journal: ~/Library/Logs/Zelto/ZeltoCRDaemon-<host pid>.log ("~" is $HOME; outside the initial
// PID namespace ZeltoCRDaemon-<host pid>-ns<id>.log), appended to by every instance for that
// host, one JSON object per line, each written whole with one write:
//   {"event":"start","daemonPid":N,"time":T,"arguments":[the thirty arguments]}
//   {"event":"bus","daemonPid":N,"time":T,"connected":true|false}
//   {"event":"notice","daemonPid":N,"time":T,"name":"appTerminatedNormally",
//    "pid":"<the pid entry, or null>","userInfo":{every entry of the body}}
//   {"event":"report","daemonPid":N,"time":T,"report":"<path>","entry":"<path>"|null,
//    "new":true|false[,"found":"scan"][,"error":"<why no entry was written>"]}
//   {"event":"crashreporter","daemonPid":N,"time":T,"arguments":[...],"started":true|false}
//   {"event":"end","daemonPid":N,"time":T,"reason":"SIGTERM"|"SIGINT"|"SIGHUP"|"host gone"|"error"}
// T is UTC, "%Y-%m-%dT%H:%M:%SZ". Journals are pruned as the queue is: every start keeps at most
// the newest 30 others, none unchanged for 30 days, and never one whose host still runs. Text that
// is not valid UTF-8 is written with U+FFFD in its place. The journal is opened as the library
// opens its files: never through a link, without blocking, and only when it is a regular file (a
// FIFO planted there is not written).
//
// Once its arguments are checked the daemon puts /dev/null on its standard streams: it inherits
// the host's, and a pipeline the host writes into must end when the host does.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/Intake.h"
#include "delivery/Queue.h"
#include "delivery/QueueScan.h"
#include "platform/process/Namespace.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Files.h"
#include "platform/storage/HostSettings.h"

namespace {

constexpr int kArgumentCount = 30;
constexpr const char* kObjectPath = "/com/zelto/crashreporter";
constexpr const char* kInterface = "com.zelto.crashreporter";
constexpr const char* kMember = "appTerminatedNormally";

int journalFd = -1;
pid_t watchedHost = 0;
bool normalExitNoticed = false;

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return stamp;
}

void journal(nlohmann::json event) {
  event["daemonPid"] = platform::currentProcessId();
  event["time"] = utcNow();
  const std::string line =
      event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (journalFd >= 0) platform::writeAll(journalFd, line);
}

bool isProcessId(const std::string& text) {
  if (text.empty() || text.size() > 9 || text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads the a{ss} body of a notice into `entries`.
int readEntries(sd_bus_message* message, nlohmann::json& entries) {
  int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{ss}");
  if (r < 0) return r;
  for (;;) {
    r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "ss");
    if (r <= 0) break;
    const char* key = nullptr;
    const char* value = nullptr;
    r = sd_bus_message_read(message, "ss", &key, &value);
    if (r < 0) return r;
    entries[key] = value;
    r = sd_bus_message_exit_container(message);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

int onNotice(sd_bus_message* message, void*, sd_bus_error*) {
  nlohmann::json entries = nlohmann::json::object();
  nlohmann::json event = {{"event", "notice"}, {"name", kMember}};
  if (readEntries(message, entries) < 0) event["malformed"] = true;
  event["pid"] = entries.contains("pid") ? entries["pid"] : nlohmann::json(nullptr);
  event["userInfo"] = entries;
  journal(event);
  const std::string ownNamespace =
      platform::pidNamespaceSuffix().empty()
          ? std::string()
          : std::to_string(platform::pidNamespaceId().value_or(0));
  const auto noticeNamespace = entries.find("pidNamespace");
  const bool sameNamespace = noticeNamespace == entries.end() ? ownNamespace.empty()
                                                              : *noticeNamespace == ownNamespace;
  if (entries.contains("pid") && entries["pid"] == std::to_string(watchedHost) && sameNamespace) {
    normalExitNoticed = true;
  }
  return 0;
}

sd_bus* connectBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  if (sd_bus_match_signal(bus, nullptr, nullptr, kObjectPath, kInterface, kMember, onNotice,
                          nullptr) < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

// Opens the journal for appending as the library opens its files.
int openJournal(const std::string& path) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  return platform::aboveStandardDescriptors(fd);
}

// Removes the journals of ended hosts beyond the queue's bounds; `own` is left alone.
void pruneJournals(const std::string& folder, const std::string& own) {
  struct Journal {
    int64_t modified;
    std::string path;
  };
  std::vector<Journal> journals;
  const std::string prefix = "ZeltoCRDaemon-", suffix = ".log";
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* item = readdir(dir)) {
      const std::string name = item->d_name;
      if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
      // A host outside the initial PID namespace names it after its pid ("<pid>-ns<id>").
      if (const size_t ns = pid.find("-ns"); ns != std::string::npos) pid.resize(ns);
      const std::string path = folder + "/" + name;
      struct stat info {};
      if (!isProcessId(pid) || path == own || lstat(path.c_str(), &info) != 0 ||
          !S_ISREG(info.st_mode))
        continue;
      if (kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno == EPERM) continue;
      journals.push_back({static_cast<int64_t>(info.st_mtime), path});
    }
    closedir(dir);
  }
  std::sort(journals.begin(), journals.end(), [](const Journal& a, const Journal& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.path > b.path;
  });
  const int64_t oldest = delivery::nowSeconds() - delivery::kMaxAgeSeconds;
  for (size_t i = 0; i < journals.size(); ++i) {
    if (i >= delivery::kMaxEntries || journals[i].modified < oldest)
      unlink(journals[i].path.c_str());
  }
}

void quietStandardStreams() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);  // dup2 clears close-on-exec on the copies
  if (null > 2) close(null);
}

void startCrashReporter(const std::string& program, const std::vector<std::string>& arguments) {
  const bool started = intake::launchCrashReporter(program, arguments);
  journal({{"event", "crashreporter"}, {"arguments", arguments}, {"started", started}});
}

// Where the host's reports go, read while the host runs: its own Info.plist is found through
// its executable, which is gone once it has ended.
std::optional<std::string> hostUploadAddress(pid_t host) {
  std::optional<platform::Bundle> application;
  if (const auto executable = platform::executablePathOf(host))
    application = platform::Bundle::ofExecutable(*executable);
  const auto framework = platform::Bundle::ownFramework("com.zelto.ZeltoCrashReporter");
  const auto chosen = platform::resolveSetting(platform::kUploadAddressSetting,
                                               application ? &*application : nullptr,
                                               framework ? &*framework : nullptr);
  if (!chosen) return std::nullopt;
  return chosen->value;
}
std::optional<std::string> uploadAddress;

// Takes the host's reports into the queue and starts the crash reporter for the new entries.
void takeReports(const std::vector<std::string>& arguments, std::optional<int64_t> hostStart,
                 bool terminationReports) {
  std::vector<std::string> entries;
  for (const auto& taken : intake::takeHostReports(arguments, hostStart, terminationReports,
                                                           uploadAddress)) {
    nlohmann::json event = {
        {"event", "report"},
        {"report", taken.report},
        {"entry", taken.failed ? nlohmann::json(nullptr) : nlohmann::json(taken.entry)},
        {"new", taken.added}};
    if (taken.failed) event["error"] = "the entry could not be written";
    journal(event);
    if (taken.added) {
      entries.push_back("--entry");
      entries.push_back(taken.entry);
    }
  }
  if (!entries.empty()) startCrashReporter(arguments[4], entries);
}

// Queues the application's reports that no entry names yet.
void scanForUnqueued(const nlohmann::json& application) {
  const auto queued = delivery::queueUnqueuedReports(application, delivery::nowSeconds());
  for (const auto& each : queued) {
    journal({{"event", "report"},
             {"report", each.report},
             {"entry", each.path},
             {"new", true},
             {"found", "scan"}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::printf(
        "usage: Zelto Crash Handler <the host's thirty arguments>\n"
        "The crash-reporter daemon a host's library starts: it watches the host (the first\n"
        "argument, its pid), queues the reports of a host that ends without the normal-exit\n"
        "notice in ~/Library/Logs/Zelto/Delivery and starts the crash reporter to send them.\n"
        "Journal: ~/Library/Logs/Zelto/ZeltoCRDaemon-<host pid>.log.\n");
    return 0;
  }
  if (argc - 1 != kArgumentCount) {
    std::fprintf(stderr,
                 "Zelto Crash Handler: expected exactly %d arguments (the host's argument list), "
                 "got %d\n",
                 kArgumentCount, argc - 1);
    return 2;
  }
  const std::string hostPidText = argv[1];
  // The pid names the journal file, so nothing but a plain number may get there.
  if (!isProcessId(hostPidText)) {
    std::fprintf(stderr,
                 "Zelto Crash Handler: the first argument must be the host's process id, got "
                 "\"%s\"\n",
                 hostPidText.c_str());
    return 2;
  }
  const pid_t hostPid = static_cast<pid_t>(std::stol(hostPidText));
  watchedHost = hostPid;
  quietStandardStreams();

  // Termination arrives as a readable descriptor, so one poll loop serves every source.
  sigset_t endings;
  sigemptyset(&endings);
  sigaddset(&endings, SIGTERM);
  sigaddset(&endings, SIGINT);
  sigaddset(&endings, SIGHUP);
  sigprocmask(SIG_BLOCK, &endings, nullptr);
  const int signalFd = signalfd(-1, &endings, SFD_CLOEXEC);

  const std::string folder = platform::expandTilde("~/Library/Logs/Zelto");
  platform::createDirectories(folder);
  const std::string journalPath =
      folder + "/ZeltoCRDaemon-" + hostPidText + platform::pidNamespaceSuffix() + ".log";
  journalFd = openJournal(journalPath);
  if (journalFd >= 0) platform::giveToFolderOwner(journalFd, folder);
  pruneJournals(folder, journalPath);

  std::vector<std::string> arguments(argv + 1, argv + argc);
  journal({{"event", "start"}, {"arguments", arguments}});

  // The host's start time tells its reports from older ones of a process with the same id.
  const std::optional<int64_t> hostStart = platform::processStartTimeOf(hostPid);
  const int hostFd = static_cast<int>(syscall(SYS_pidfd_open, hostPid, 0));
  if (hostFd >= 0) uploadAddress = hostUploadAddress(hostPid);
  const nlohmann::json application = intake::applicationOf(arguments, uploadAddress);
  if (hostFd < 0) {
    // Started as the host ended (a relaunch at the moment of a crash): its reports are ours.
    // Without the host's executable a scan could not tell its application's reports from
    // another's of the same name: the next start scans.
    takeReports(arguments, std::nullopt, true);
    journal({{"event", "end"}, {"reason", "host gone"}});
    return 0;
  }
  delivery::rememberApplication(application);
  scanForUnqueued(application);
  if (!delivery::dueEntries(delivery::nowSeconds(), arguments[4]).empty()) {
    startCrashReporter(arguments[4], {"--due"});
  }

  sd_bus* bus = connectBus();
  journal({{"event", "bus"}, {"connected", bus != nullptr}});

  std::string reason;
  while (reason.empty()) {
    pollfd watched[3] = {{signalFd, POLLIN, 0}, {hostFd, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (bus != nullptr) {
      int r;
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) {
        // The bus went away: go on without it.
        sd_bus_flush_close_unref(bus);
        bus = nullptr;
        journal({{"event", "bus"}, {"connected", false}});
        continue;
      }
      watched[2].fd = sd_bus_get_fd(bus);
      watched[2].events = static_cast<short>(sd_bus_get_events(bus));
      uint64_t until = 0;
      if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u +
                               static_cast<uint64_t>(now.tv_nsec) / 1000u;
        timeout = until > nowUs ? static_cast<int>((until - nowUs + 999) / 1000) : 0;
      }
    }
    if (poll(watched, bus != nullptr ? 3 : 2, timeout) < 0 && errno != EINTR) {
      reason = "error";
      break;
    }
    if (watched[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        reason = info.ssi_signo == SIGTERM  ? "SIGTERM"
                 : info.ssi_signo == SIGINT ? "SIGINT"
                                            : "SIGHUP";
      }
    }
    if (reason.empty() && (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) reason = "host gone";
  }
  // Notices that arrived together with the end are still journalled; a host that posted the
  // notice just before it ended may be seen gone first, so the bus gets a moment more.
  if (bus != nullptr) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(reason == "host gone" ? 100 : 0);
    do {
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      if (normalExitNoticed) break;
      sd_bus_wait(bus, 20000);
    } while (std::chrono::steady_clock::now() < until);
    sd_bus_flush_close_unref(bus);
  }
  // After the notice the host reports no termination signal, but a fault on its way out (a
  // destructor, an exit handler) still leaves a fault report.
  if (reason == "host gone") takeReports(arguments, hostStart, !normalExitNoticed);
  journal({{"event", "end"}, {"reason", reason}});
  return 0;
}
