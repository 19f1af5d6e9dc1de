// CrashHandler <host pid> <dump folder> <upload address>
//
// Started by CrashvaultClient with its end of a socket pair at descriptor 3. It waits for its
// host's one fault message; then it stops every thread of the host, writes the report into the
// dump folder and answers, and ends (ending lets go of any thread it could not let go itself).
// It also ends when the host ends: at the socket's end of file or when a pidfd of the host
// becomes readable, which a host's SIGKILL or a fork of it that keeps the socket open cannot
// delay. Signals from the host's terminal (SIGINT, SIGQUIT, SIGHUP) are ignored: it lives as
// long as its host, whatever the host does with them. The upload address is kept for a later
// uploader; nothing is uploaded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ZeltoCrashReporterFramework/ReportName.h"
#include "crashpad/common/FaultMessage.h"
#include "crashpad/handler/Capture.h"
#include "crashpad/handler/FaultReport.h"
#include "platform/Files.h"
#include "platform/SystemInfo.h"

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
  const int64_t now = platform::currentTime();
  const std::string dateTime = platform::formatLocalDateTime(now);
  const crashvault::HostFacts facts = crashvault::collectHostFacts(host);
  std::string sender = "PID Not Found";
  if (fault.senderPid > 0) sender = platform::processNameOf(fault.senderPid).value_or(sender);
  const crashvault::Capture capture = crashvault::captureProcess(host, kFrameLimit);

  const std::string text = crashvault::reportText(facts, fault, dateTime, sender, capture);
  const std::string app = crashvault::applicationName(dumpFolder, facts.name);
  const auto os = platform::operatingSystemVersion().value_or(platform::OSVersion{});
  const std::string name =
      crashvault::reportFileName(app, platform::formatLocalDay(now), host,
                                 reportHostName(platform::localizedHostName()), os.major);
  // A report that cannot be written is only answered as such: the host's standard error is the
  // host's.
  answer(crashvault::writeReport(dumpFolder, name, text) ? crashvault::kWritten
                                                         : crashvault::kFailed);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

int main(int argc, char** argv) {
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
  // No symbol server is asked while a host waits for its report.
  unsetenv("DEBUGINFOD_URLS");
  for (const int ignored : {SIGINT, SIGQUIT, SIGHUP}) signal(ignored, SIG_IGN);

  // The host may have ended before this program ran; a pidfd taken while it is still the parent
  // is the host's.
  if (getppid() != host) return 0;
  const int hostFd = pidfdOpen(host);
  if (getppid() != host) return 0;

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
        report(host, dumpFolder, message);
        return 0;
      }
      continue;
    }
    if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return 0;
  }
}
