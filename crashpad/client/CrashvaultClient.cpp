// The capture framework's entry point. InitCrashpad starts CrashHandler once per process, as a
// child connected by a socket pair, and installs handlers for the fault signals. On a fault the
// handler tells CrashHandler which thread crashed and how, names it as the process's tracer and
// waits (bounded) while CrashHandler stops every thread, unwinds it from outside and writes the
// report into the dump folder; then the earlier action takes the signal.
//
// Choices:
//  - CrashHandler is a child of the process, spawned with an empty signal mask, every signal at
//    its default action and no descriptor but 0 to 2 and its end of the socket pair at 3. A
//    waiter thread per child reaps it (never waitpid(-1)). It ends with the process: it watches
//    the socket's end of file and a pidfd of the process, so a SIGKILL of the host ends it too.
//    (PR_SET_PDEATHSIG is not used: it fires when the spawning thread ends, not the process.)
//  - The thread that calls InitCrashpad gets an alternate signal stack, unless it has one of its
//    own, so an overflow of its stack is reported. Other threads (those running already and
//    those started later) run the handler on their own stack: an overflow there gives no report,
//    and the kernel still ends the process by SIGSEGV.
//  - The handler runs with every signal blocked. A fault inside it is then taken by the kernel's
//    default action at once; a fault on a second thread while the first is being captured waits
//    for that capture (bounded) and then goes on as below.
//  - Afterwards the earlier action is put back. A fault the instruction raises again (SIGSEGV,
//    SIGBUS, SIGILL, SIGFPE from the kernel) is left to do so when the handler returns, so the
//    earlier action, a host's handler included, sees the kernel's own signal information;
//    other signals are sent again to the thread and arrive when the handler returns. Either way
//    the process ends by that signal (with a core where the system makes one) unless an earlier
//    handler decides otherwise. One report per process: later faults go straight to the earlier
//    action.
//  - A process forked from the host (without exec) keeps the handlers but not CrashHandler's
//    attention: its faults go straight to the earlier action.
//  - The upload address is handed to CrashHandler and kept for a later uploader; nothing is
//    uploaded.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "crashpad/common/FaultMessage.h"
#include "platform/SpawnAttributes.h"

extern char** environ;

namespace {

using crashvault::AnswerMessage;
using crashvault::FaultMessage;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

// Bounds of the wait for CrashHandler: for its first answer (it may still be starting), then for
// the capture and the report.
constexpr long kStartBoundMs = 5000;
constexpr long kCaptureBoundMs = 10000;

std::atomic<bool> gInitialised{false};
int gSocket = -1;
pid_t gHostPid = 0;
pid_t gHandlerPid = 0;
struct sigaction gEarlier[kFaultSignalCount];

// The thread whose fault is being reported (0: none yet), and whether its report is over.
std::atomic<pid_t> gReporter{0};
std::atomic<bool> gReportOver{false};

void onFault(int signal, siginfo_t* info, void* context);

// Context: signal handler.
int slotOf(int signal) {
  for (int i = 0; i < kFaultSignalCount; ++i) {
    if (kFaultSignals[i] == signal) return i;
  }
  return -1;
}

// Context: signal handler.
long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until CrashHandler answers one of the two answers or the time is up; false on time-out,
// end of file or a broken socket.
// Context: signal handler.
bool awaitAnswer(uint32_t wanted, uint32_t alternative, long boundMs) {
  const long deadline = nowMs() + boundMs;
  for (;;) {
    const long left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd watch{gSocket, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    AnswerMessage answer{};
    const ssize_t got = recv(gSocket, &answer, sizeof answer, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == static_cast<ssize_t>(sizeof answer) && answer.magic == crashvault::kAnswerMagic &&
        (answer.answer == wanted || answer.answer == alternative)) {
      return true;
    }
  }
}

// Context: signal handler.
FaultMessage describe(int signal, const siginfo_t* info, const void* context, pid_t thread) {
  FaultMessage message{};
  message.magic = crashvault::kFaultMagic;
  message.pid = gHostPid;
  message.tid = thread;
  message.signal = signal;
  message.code = info->si_code;
  if (info->si_code <= 0) {
    message.senderPid = info->si_pid;  // kill, tgkill, sigqueue: si_addr is not set
  } else if (signal == SIGSYS) {
    message.address = reinterpret_cast<uintptr_t>(info->si_call_addr);
  } else if (signal != SIGABRT) {
    message.address = reinterpret_cast<uintptr_t>(info->si_addr);
  }
#if defined(__x86_64__)
  if (context != nullptr) {
    const auto* registers = &static_cast<const ucontext_t*>(context)->uc_mcontext;
    message.pc = static_cast<uint64_t>(registers->gregs[REG_RIP]);
    message.sp = static_cast<uint64_t>(registers->gregs[REG_RSP]);
  }
#else
  (void)context;
#endif
  return message;
}

// Context: signal handler.
void handOff(int signal, const siginfo_t* info, const void* context, pid_t thread) {
  // Under Yama's ptrace scope 1 only a named tracer may attach to a process it did not start.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(gHandlerPid), 0, 0, 0);
  const FaultMessage message = describe(signal, info, context, thread);
  if (send(gSocket, &message, sizeof message, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof message)) {
    return;  // CrashHandler has gone
  }
  if (!awaitAnswer(crashvault::kStarted, crashvault::kStarted, kStartBoundMs)) return;
  awaitAnswer(crashvault::kWritten, crashvault::kFailed, kCaptureBoundMs);
}

// Another thread's fault is being reported: give it time to end the process first.
// Context: signal handler.
void awaitOtherReport() {
  const long deadline = nowMs() + kStartBoundMs + kCaptureBoundMs + 1000;
  while (!gReportOver.load() && nowMs() < deadline) {
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Context: signal handler.
const void* handlerOf(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<const void*>(action.sa_sigaction)
                                             : reinterpret_cast<const void*>(action.sa_handler);
}

// Puts the earlier action back (unless another faulting thread has) and lets it take the signal
// once this handler returns. A handler installed later that called this one as its own earlier
// action decides itself what follows.
// Context: signal handler.
void passOn(int signal, const siginfo_t* info, pid_t thread) {
  const int slot = slotOf(signal);
  struct sigaction current {};
  if (slot < 0 || sigaction(signal, nullptr, &current) != 0) return;
  const bool ours = handlerOf(current) == reinterpret_cast<const void*>(onFault);
  if (!ours && handlerOf(current) != handlerOf(gEarlier[slot])) return;
  if (ours) sigaction(signal, &gEarlier[slot], nullptr);
  const bool raisedAgainByTheInstruction =
      info->si_code > 0 &&
      (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE);
  if (!raisedAgainByTheInstruction) syscall(SYS_tgkill, getpid(), thread, signal);
}

// Context: signal handler.
void onFault(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const auto thread = static_cast<pid_t>(syscall(SYS_gettid));
  if (getpid() == gHostPid) {
    pid_t reporter = 0;
    if (gReporter.compare_exchange_strong(reporter, thread)) {
      handOff(signal, info, context, thread);
      gReportOver.store(true);
    } else if (reporter != thread) {
      awaitOtherReport();
    }
  }
  passOn(signal, info, thread);
  errno = savedErrno;
}

// A descriptor above 0 to 2, close-on-exec (the host may have started with them closed).
int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

void* reap(void* argument) {
  const auto child = static_cast<pid_t>(reinterpret_cast<intptr_t>(argument));
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return nullptr;  // ECHILD: the host reaps its children itself; the child is gone all the same
}

// A detached waiter that reaps the child. It keeps the calling thread's signal mask, as the
// library's own threads do: blocking the library's suspension signal would make every
// termination report wait for it in vain.
bool startWaiter(pid_t child) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t waiter;
  const int failed = pthread_create(&waiter, &attributes, reap,
                                    reinterpret_cast<void*>(static_cast<intptr_t>(child)));
  pthread_attr_destroy(&attributes);
  return failed == 0;
}

// Starts CrashHandler with its end of the socket pair at descriptor 3 and nothing else open but
// 0 to 2; 0 when it cannot be started.
pid_t startHandler(const std::string& handlerPath, const std::string& dumpFolder,
                   const std::string& uploadAddress, int handlerEnd) {
  std::string host = std::to_string(getpid());
  std::string path = handlerPath, folder = dumpFolder, upload = uploadAddress;
  char* argv[] = {path.data(), host.data(), folder.data(), upload.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, handlerEnd, crashvault::kHandlerSocket);
  posix_spawn_file_actions_addclosefrom_np(&actions, crashvault::kHandlerSocket + 1);
  const platform::DefaultSignalSpawnAttributes attributes;
  pid_t child = 0;
  const int failed = posix_spawn(&child, path.c_str(), &actions, attributes.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return 0;
  if (!startWaiter(child)) {
    // Nobody would reap it: undo the start.
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
  }
  return child;
}

// An alternate signal stack for the calling thread, with an inaccessible page below it, unless
// the thread has one already.
void giveAlternateStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = 64 * 1024;
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  if (minimum > 0 && static_cast<size_t>(minimum) * 4 > size)
    size = static_cast<size_t>(minimum) * 4;
  size = (size + page - 1) / page * page;
  void* region = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (region == MAP_FAILED) return;
  mprotect(region, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(region) + page;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) munmap(region, size + page);
}

void installHandlers() {
  struct sigaction action {};
  action.sa_sigaction = onFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&action.sa_mask);
  for (int i = 0; i < kFaultSignalCount; ++i) sigaction(kFaultSignals[i], &action, &gEarlier[i]);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void InitCrashpad(
    const std::string& dumpFolder, const std::string& uploadAddress,
    const std::string& handlerPath) {
  if (gInitialised.exchange(true)) return;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  const int hostEnd = aboveStandard(ends[0]);
  const int handlerEnd = aboveStandard(ends[1]);
  if (hostEnd < 0 || handlerEnd < 0) {
    if (hostEnd >= 0) close(hostEnd);
    if (handlerEnd >= 0) close(handlerEnd);
    return;
  }
  gHostPid = getpid();
  gHandlerPid = startHandler(handlerPath, dumpFolder, uploadAddress, handlerEnd);
  close(handlerEnd);
  if (gHandlerPid == 0) {
    close(hostEnd);
    return;
  }
  gSocket = hostEnd;
  giveAlternateStack();
  installHandlers();
}
