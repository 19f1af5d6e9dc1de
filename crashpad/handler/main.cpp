// CrashHandler <host pid> <dump folder> <upload address>
//
// Started by CrashvaultClient with its end of a socket pair at descriptor 3. For each fault
// message of its host it announces a report in the dump folder (".in-progress"), stops every
// thread of the host and reads what the report needs of the living process, lets the host go
// and answers; then it names the frames and puts the report (and its image record) in place,
// and withdraws the announcement. A host that goes on after its fault may send another one.
// It ends when the host ends, once a report under way is in place: at the socket's end of file
// or when a pidfd of the host becomes readable, which a host's SIGKILL or a fork of it that
// keeps the socket open cannot delay. Signals from the host's terminal (SIGINT, SIGQUIT,
// SIGHUP) are ignored: it lives as long as its host, whatever the host does with them. The
// upload address is kept for a later uploader; nothing is uploaded. At its start it sees whether
// it may trace its host at all; when not (a sandbox's seccomp rule, Yama) it says so, answers
// every fault message with the refusal, and the host writes its reports itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZeltoCrashReporterFramework/ReportLayout.h"
#include "ZeltoCrashReporterFramework/ReportName.h"
#include "crashpad/common/FaultMessage.h"
#include "crashpad/handler/Capture.h"
#include "crashpad/handler/FaultReport.h"
#include "crashpad/handler/Minidump.h"
#include "platform/session/SystemInfo.h"
#include "platform/storage/Files.h"

namespace {

using crashvault::FaultMessage;

// At most this many frames of each thread, as the termination reports keep.
constexpr size_t kFrameLimit = 4096;

constexpr int kSocket = crashvault::kHandlerSocket;

void answer(uint32_t what) {
  const crashvault::AnswerMessage message{crashvault::kAnswerMagic, what};
  (void)send(kSocket, &message, sizeof message, MSG_NOSIGNAL);
}

// Descriptors 0 to 2 exist, so that nothing this program opens takes their place.
void keepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

bool isSeqPacketSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

bool isFaultSignal(int signal) {
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
    if (signal == fault) return true;
  }
  return false;
}

bool valid(const FaultMessage& message, pid_t host) {
  return message.magic == crashvault::kFaultMagic && message.pid == host && message.tid > 0 &&
         isFaultSignal(message.signal) &&
         platform::pathExists("/proc/" + std::to_string(host) + "/task/" +
                              std::to_string(message.tid));
}

void report(pid_t host, const std::string& dumpFolder, const FaultMessage& fault) {
  answer(crashvault::kStarted);
  // Readers of the dump folder wait while a report is announced.
  const int announcement = crashvault::announceReport(dumpFolder);
  const int64_t now = platform::currentTime();
  crashvault::HostFacts facts;
  std::string sender, stem, extension;
  // The minidump is written while the threads are held: its stacks and /proc files are read
  // where they are. It is in place under the report's own name before the host goes on, with
  // the report's header recorded beside it, so that the report is finished from it should this
  // program not live to write it (a sandbox that ends with its host ends it too).
  std::string minidump, base;
  std::vector<minidump::MappedModule> modules;
  crashvault::ProcessCapture capture(
      host, kFrameLimit, fault.tid, fault.context,
      [&](const crashvault::Capture& held) {
        minidump = crashvault::writeMinidumpTemporary(dumpFolder, host, fault, held, modules);
        base = crashvault::publishMinidump(dumpFolder, stem, extension, minidump);
        if (base.empty()) return;
        minidump.clear();
        crashvault::recordUnfinished(
            dumpFolder, base, extension,
            crashvault::headerText(facts, fault, platform::formatLocalDateTime(now), sender,
                                   held.threads.size()));
      },
      // What needs the host alive but not held: read while its threads are being stopped.
      [&] {
        modules = minidump::mappedModules(host);
        facts = crashvault::collectHostFacts(host);
        const Text senderName =
            fault.senderPid > 0 ? platform::processNameOf(fault.senderPid) : std::nullopt;
        const bool senderExists =
            fault.senderPid > 0 && (kill(fault.senderPid, 0) == 0 || errno == EPERM);
        sender = report_layout::publisherName(
            fault.senderPid, senderName ? senderName->c_str() : nullptr, senderExists);
        const auto os = platform::operatingSystemVersion().value_or(platform::OSVersion{});
        extension = reportFileExtension(os.major);
        stem = crashvault::reportStem(crashvault::applicationName(dumpFolder, facts.name),
                                      platform::formatLocalDay(now), host,
                                      reportHostName(validUtf8(platform::localizedHostName())));
      });
  answer(capture.capture().attached ? crashvault::kReleased : crashvault::kFailed);

  // The host runs again: the rest comes from what was read and the files on disk.
  if (capture.capture().attached) {
    capture.nameFrames();
    const std::string text = crashvault::reportText(
        facts, fault, platform::formatLocalDateTime(now), sender, capture.capture());
    // A report that cannot be written leaves nothing: the host's standard error is the host's.
    if (!base.empty()) {
      if (!crashvault::publishBeside(dumpFolder, base, extension, text,
                                     crashvault::imageRecord(capture.capture()))
               .empty())
        crashvault::removeUnfinished(dumpFolder, base);
    } else {
      (void)crashvault::publishReport(dumpFolder, stem, extension, text,
                                      crashvault::imageRecord(capture.capture()), minidump);
    }
  } else {
    if (!minidump.empty()) unlinkat(AT_FDCWD, (dumpFolder + "/" + minidump).c_str(), 0);
    if (!base.empty()) {
      unlinkat(AT_FDCWD, (dumpFolder + "/" + base + ".dmp").c_str(), 0);
      crashvault::removeUnfinished(dumpFolder, base);
    }
  }
  if (announcement >= 0) crashvault::withdrawAnnouncement(dumpFolder, announcement);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Whether this program may trace its host, seen by seizing it and letting it go at once: a
// sandbox's seccomp rule or a hardened Yama setting refuses ptrace outright, and the host then
// writes its reports itself. The seizing is a child's, which lets go by ending: the host is
// never stopped, so none of its waits is cut short. A refusal is looked at again a few times
// for a while, since the host names this program as its tracer only after starting it.
bool mayTrace(pid_t host) {
  for (int attempt = 0;; ++attempt) {
    const pid_t child = fork();
    if (child == 0) {
      if (ptrace(PTRACE_SEIZE, host, nullptr, nullptr) == 0) _exit(0);
      _exit(errno == EPERM || errno == EACCES ? 1 : 2);
    }
    if (child < 0) return true;  // unknown: the fault will tell
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const bool refused = WIFEXITED(status) && WEXITSTATUS(status) == 1;
    if (!refused || attempt == 4) return !refused;
    const timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "usage: CrashHandler <host pid> <dump folder> <upload address>\n"
        "Started by CrashvaultClient inside a host, connected to it on descriptor 3; writes the\n"
        "report and minidump of the host's fault into the dump folder.\n");
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: CrashHandler <host pid> <dump folder> <upload address>\n");
    return 64;
  }
  const auto host = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
  const std::string dumpFolder = argv[2];
  keepStandardDescriptors();
  if (host <= 0 || !isSeqPacketSocket(kSocket)) {
    std::fprintf(stderr, "CrashHandler: started without a host\n");
    return 64;
  }
  fcntl(kSocket, F_SETFD, FD_CLOEXEC);
  for (const int ignored : {SIGINT, SIGQUIT, SIGHUP}) signal(ignored, SIG_IGN);

  // The host may have ended before this program ran; a pidfd taken while it is still the parent
  // is the host's.
  if (getppid() != host) return 0;
  const int hostFd = pidfdOpen(host);
  if (getppid() != host) return 0;
  const bool traceable = mayTrace(host);
  if (!traceable) answer(crashvault::kRefused);

  for (;;) {
    pollfd watched[2] = {{kSocket, POLLIN, 0}, {hostFd, POLLIN, 0}};
    const int ready = poll(watched, hostFd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (hostFd >= 0 && watched[1].revents != 0) return 0;  // the host has ended
    if ((watched[0].revents & POLLIN) != 0) {
      FaultMessage message{};
      const ssize_t got = recv(kSocket, &message, sizeof message, 0);
      if (got == 0) return 0;
      if (got == static_cast<ssize_t>(sizeof message) && valid(message, host)) {
        if (traceable) {
          report(host, dumpFolder, message);
        } else {
          answer(crashvault::kRefused);
        }
      }
      continue;
    }
    if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return 0;
  }
}
