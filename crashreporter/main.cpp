// Zelto Crash Reporter: sends the delivery queue's reports with the user's consent.
//
//   Zelto Crash Reporter --entry <entry path> [--entry <path> ...]
//   Zelto Crash Reporter --due
//
// The daemon starts it for a crashed host's new entries (--entry) and, at every start, when
// entries are due (--due). Progress goes to ~/Library/Logs/Zelto/ZeltoCrashReporter.log.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "crashreporter/Flow.h"
#include "delivery/Queue.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Files.h"

namespace {

// A run ended from outside (a logout, a closing session) is no fault of the entry in hand: its
// mark goes before the signal takes its usual course.
// Context: signal handler.
void endedFromOutside(int signal) {
  const int saved = errno;
  crashreporter::dropAttemptMark();
  errno = saved;
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void watchEndsFromOutside() {
  // The dialog's toolkit calls exit() when the display goes away with the session.
  std::atexit(crashreporter::dropAttemptMark);
  struct sigaction action {};
  action.sa_handler = endedFromOutside;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> entries;
  bool due = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--entry" && i + 1 < argc) {
      entries.emplace_back(argv[++i]);
    } else if (arg == "--due") {
      due = true;
    } else if (arg == "--help") {
      std::printf(
          "usage: Zelto Crash Reporter --entry <entry path> ... | --due\n"
          "Sends the delivery queue's reports (~/Library/Logs/Zelto/Delivery) with the user's\n"
          "consent: --entry the entries named, --due every entry whose time has come.\n"
          "Progress: ~/Library/Logs/Zelto/ZeltoCrashReporter.log.\n");
      return 0;
    } else {
      std::fprintf(stderr, "Zelto Crash Reporter: usage: --entry <entry path> ... | --due\n");
      return 2;
    }
  }
  if (entries.empty() && !due) {
    std::fprintf(stderr, "Zelto Crash Reporter: usage: --entry <entry path> ... | --due\n");
    return 2;
  }
  watchEndsFromOutside();
  crashreporter::FlowOptions options = crashreporter::optionsFromFramework();
  const std::string folder = platform::expandTilde("~/Library/Logs/Zelto");
  platform::createDirectories(folder);
  // Opened as the library opens its files: no link followed, no FIFO waited on.
  int logFd = open((folder + "/ZeltoCrashReporter.log").c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  struct stat info {};
  if (logFd >= 0 && (fstat(logFd, &info) != 0 || !S_ISREG(info.st_mode))) {
    close(logFd);
    logFd = -1;
  }
  if (logFd >= 0) platform::giveToFolderOwner(logFd, folder);
  const std::string pid = std::to_string(platform::currentProcessId());
  options.log = [&](const std::string& line) {
    if (logFd < 0) return;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    platform::writeAll(logFd, std::string(stamp) + " [" + pid + "] " + line + "\n");
  };
  return crashreporter::runQueue(entries, options);
}
