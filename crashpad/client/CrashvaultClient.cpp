// The capture framework's entry point. InitCrashpad starts CrashHandler once per process, as a
// child connected by a socket pair, and installs handlers for the fault signals. On a fault the
// handler tells CrashHandler which thread crashed and how, names it as the process's tracer and
// waits (bounded) while CrashHandler stops every thread and reads them from outside; it goes on
// as soon as they run again, while CrashHandler names the frames and writes the report into the
// dump folder.
//
// Choices:
//  - CrashHandler is a child of the process, spawned with an empty signal mask, every signal at
//    its default action and no descriptor but 0 to 2 and its end of the socket pair at 3. A
//    waiter thread per child reaps it (never waitpid(-1)). It ends with the process: it watches
//    the socket's end of file and a pidfd of the process, so a SIGKILL of the host ends it too.
//    (PR_SET_PDEATHSIG is not used: it fires when the spawning thread ends, not the process.)
//  - A CrashHandler that ends while the process lives (killed, crashed) is started again by its
//    waiter, at most kMostRestarts times per process, on a new socket pair put in place of the
//    old at the same descriptor. A fault meanwhile waits for the new one (bounded).
//  - The thread that calls InitCrashpad gets an alternate signal stack, unless it has one of its
//    own, and so does every thread started through CrashvaultClientPrepareThread (the library's
//    pthread_create does so for a host linked against it); that one is freed at the thread's
//    end. Threads running before InitCrashpad run the handler on their own stack.
//  - The handler runs with every signal blocked. A fault inside it is then taken by the kernel's
//    default action at once; a fault on a second thread while the first is being captured waits
//    for that capture (bounded) and is reported itself if the process goes on.
//  - A process that made itself non-dumpable (as one that dropped privileges is) is dumpable
//    while CrashHandler reads it, and gets its earlier setting back afterwards (a setting of 2,
//    which only the kernel gives, comes back as 0).
//  - The report first, then the earlier handler, called with the kernel's signal information
//    and context and the signal mask it asked for; the process may go on from it (jump out,
//    change the context), and its next fault is reported again. When it returns and the fault
//    would repeat unchanged, the repeat goes to the earlier action as it would without the
//    framework. An earlier default action ends the process by the signal (with a core where the
//    system makes one): a fault the instruction raises again (SIGSEGV, SIGBUS, SIGILL, SIGFPE
//    from the kernel) is left to do so, other signals are sent again to the thread.
//  - With the strategy "chain at start" the earlier handler runs first; only a fault it returns
//    from without recovering is reported, and the process then ends by the signal. SIGABRT
//    counts as unrecovered whenever the handler returns (abort goes on to end the process).
//  - A process forked from the host (without exec) keeps the handlers but not CrashHandler's
//    attention: its faults go straight to the earlier action.
//  - The message goes only to the host's own end: before every send the descriptor must still
//    be the socket it was (device and inode), since a host may have closed it and a file of its
//    own may hold the number now. Whenever CrashHandler cannot take the report (none runs, the
//    socket is not ours, it said it may not trace the process, it ended or fell silent within
//    the bound, it could not read the threads) the writer the library installed
//    (CrashvaultClientSetInProcessWriter) writes it from inside the process; either way the
//    signal then takes its earlier action. Without a CrashHandler at all the handlers are still
//    installed, for that writer.
//  - The upload address is handed to CrashHandler and kept for a later uploader; nothing is
//    uploaded.
#include "crashpad/client/CrashvaultClient.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "crashpad/common/FaultMessage.h"
#include "platform/process/SpawnAttributes.h"

extern char** environ;

namespace {

using crashvault::AnswerMessage;
using crashvault::FaultMessage;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

// Bounds of the wait for CrashHandler: for its first answer (it may still be starting), then for
// the capture; and for a CrashHandler being started again.
constexpr long kStartBoundMs = 5000;
constexpr long kCaptureBoundMs = 10000;
constexpr long kRestartBoundMs = 3000;
constexpr int kMostRestarts = 3;

std::atomic<bool> gInitialised{false};
std::atomic<int> gStrategy{kCrashvaultReportFirst};
int gSocket = -1;  // the host's end; a restart puts a new socket at the same descriptor
// The host's end as fstat names it, to tell it from a file of the host's that took its number.
std::atomic<dev_t> gSocketDevice{0};
std::atomic<ino_t> gSocketInode{0};
std::atomic<bool> gReplacing{false};  // a restart is putting the new end in place
pid_t gHostPid = 0;
std::atomic<pid_t> gHandlerPid{0};
std::atomic<unsigned> gHandlerGeneration{0};  // counts the starts of CrashHandler
std::atomic<bool> gHandlerGivenUp{false};     // no CrashHandler will come any more
// The CrashHandler of this generation said it may not trace the process.
std::atomic<unsigned> gRefusedGeneration{0};
std::atomic<CrashvaultInProcessWriter> gWriter{nullptr};
struct sigaction gEarlier[kFaultSignalCount];

// What a restart needs.
std::string gHandlerPath, gDumpFolder, gUploadAddress;
int gRestarts = 0;  // touched by the waiter threads, one at a time (each waits for its child)

// The thread whose fault is being reported (0: none).
std::atomic<pid_t> gReporter{0};

// Alternate signal stacks: their size, the inaccessible page below each, and the key that frees
// a thread's at its end.
size_t gAltStackSize = 0;
size_t gPageSize = 4096;
pthread_key_t gAltStackKey;
bool gHaveAltStackKey = false;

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

// Context: signal handler.
void pauseMs(long ms) {
  timespec pause{0, ms * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

// The next answer of CrashHandler other than `skipped`, or 0 on time-out, end of file or a
// broken socket.
// Context: signal handler.
uint32_t awaitAnswer(uint32_t skipped, long boundMs) {
  const long deadline = nowMs() + boundMs;
  for (;;) {
    const long left = deadline - nowMs();
    if (left <= 0) return 0;
    pollfd watch{gSocket, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return 0;
    if (ready <= 0) continue;
    AnswerMessage answer{};
    const ssize_t got = recv(gSocket, &answer, sizeof answer, MSG_DONTWAIT);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return 0;
    }
    if (got == static_cast<ssize_t>(sizeof answer) && answer.magic == crashvault::kAnswerMagic &&
        answer.answer >= crashvault::kStarted && answer.answer <= crashvault::kRefused &&
        answer.answer != skipped) {
      return answer.answer;
    }
  }
}

// Context: signal handler.
FaultMessage describe(int signal, const siginfo_t* info, void* context, pid_t thread) {
  FaultMessage message{};
  message.magic = crashvault::kFaultMagic;
  message.pid = gHostPid;
  message.tid = thread;
  message.signal = signal;
  message.code = info->si_code;
  message.context = reinterpret_cast<uintptr_t>(context);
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
#endif
  return message;
}

// Whether gSocket is still the host's end: a host may have closed every descriptor, and the
// number may name a file of its own by now (a connection, say), which must never get the
// message.
// Context: signal handler.
bool socketIsOurs() {
  for (int waited = 0; gReplacing.load() && waited < 100; ++waited) pauseMs(1);
  struct stat info {};
  return gSocket >= 0 && fstat(gSocket, &info) == 0 && S_ISSOCK(info.st_mode) &&
         info.st_ino == gSocketInode.load() && info.st_dev == gSocketDevice.load();
}

// Takes what CrashHandler sent unasked (its refusal to trace, answers to an earlier fault that
// came too late); false at its end of file.
// Context: signal handler.
bool drainAnswers(unsigned generation) {
  for (;;) {
    AnswerMessage answer{};
    const ssize_t got = recv(gSocket, &answer, sizeof answer, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (got == static_cast<ssize_t>(sizeof answer) && answer.magic == crashvault::kAnswerMagic &&
        answer.answer == crashvault::kRefused) {
      gRefusedGeneration.store(generation);
    }
  }
}

// Sends the message to the CrashHandler there is, or to the one started in place of one that
// has gone; kCrashvaultHandledOutside when it took the message, else why none did.
// Context: signal handler.
int sendFault(const FaultMessage& message) {
  const long deadline = nowMs() + kRestartBoundMs;
  for (;;) {
    const unsigned generation = gHandlerGeneration.load();
    if (generation == 0 || gHandlerPid.load() == 0) return kCrashvaultNoHandler;
    if (!socketIsOurs()) return kCrashvaultSocketNotOurs;
    const bool open = drainAnswers(generation);
    if (gRefusedGeneration.load() == generation) return kCrashvaultTraceRefused;
    // Under Yama's ptrace scope 1 only a named tracer may attach to a process it did not start.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(gHandlerPid.load()), 0, 0, 0);
    if (open && send(gSocket, &message, sizeof message, MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(sizeof message)) {
      return kCrashvaultHandledOutside;
    }
    // CrashHandler has gone: its waiter starts another one.
    while (gHandlerGeneration.load() == generation && !gHandlerGivenUp.load()) {
      if (nowMs() >= deadline) return kCrashvaultHandlerGone;
      pauseMs(5);
    }
    if (gHandlerGeneration.load() == generation) return kCrashvaultNoHandler;
  }
}

// CrashHandler's part in the report: kCrashvaultHandledOutside when it read the process and let
// it go, else why it did not (the report is then the process's own to write).
// Context: signal handler.
int handOff(int signal, const siginfo_t* info, void* context, pid_t thread) {
  // A non-dumpable process cannot be read by a process of its own user.
  const int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (dumpable != 1) prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  const FaultMessage message = describe(signal, info, context, thread);
  int reason = sendFault(message);
  if (reason == kCrashvaultHandledOutside) {
    uint32_t answer = awaitAnswer(0, kStartBoundMs);
    if (answer == crashvault::kStarted) answer = awaitAnswer(crashvault::kStarted, kCaptureBoundMs);
    // An end of file after the message is a CrashHandler that died with it unread or half done.
    reason = answer == crashvault::kReleased  ? kCrashvaultHandledOutside
             : answer == crashvault::kFailed  ? kCrashvaultCaptureFailed
             : answer == crashvault::kRefused ? kCrashvaultTraceRefused
                                              : kCrashvaultHandlerGone;
  }
  if (dumpable == 0 || dumpable == 2) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return reason;
}

// CrashHandler's report, or else the library's own from inside the process.
// Context: signal handler.
void report(int signal, siginfo_t* info, void* context, pid_t thread) {
  const int reason = handOff(signal, info, context, thread);
  if (const CrashvaultInProcessWriter writer = gWriter.load())
    writer(signal, info, context, reason);
}

// Context: signal handler.
const void* handlerOf(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<const void*>(action.sa_sigaction)
                                             : reinterpret_cast<const void*>(action.sa_handler);
}

// Context: signal handler.
bool isFunction(const struct sigaction& action) {
  const void* handler = handlerOf(action);
  return handler != reinterpret_cast<const void*>(SIG_DFL) &&
         handler != reinterpret_cast<const void*>(SIG_IGN);
}

// Context: signal handler.
bool stillOurs(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 &&
         handlerOf(current) == reinterpret_cast<const void*>(onFault);
}

// A fault the instruction raises again when the handler returns.
// Context: signal handler.
bool raisedAgainByTheInstruction(int signal, const siginfo_t* info) {
  return info->si_code > 0 &&
         (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE);
}

// The thread's general registers in the context, to tell whether a handler changed them.
struct Registers {
  greg_t values[NGREG];
};

// Context: signal handler.
Registers registersOf(const void* context) {
  Registers registers{};
  if (context != nullptr) {
    std::memcpy(registers.values, static_cast<const ucontext_t*>(context)->uc_mcontext.gregs,
                sizeof registers.values);
  }
  return registers;
}

// Calls the earlier handler as the kernel would have: with the signal's information, the
// context, and the interrupted thread's mask plus the handler's own. It may not return.
// Context: signal handler.
void callEarlier(int slot, int signal, siginfo_t* info, void* context) {
  const struct sigaction& earlier = gEarlier[slot];
  sigset_t mask;
  if (context != nullptr) {
    mask = static_cast<const ucontext_t*>(context)->uc_sigmask;
  } else {
    sigemptyset(&mask);
  }
  sigorset(&mask, &mask, &earlier.sa_mask);
  if ((earlier.sa_flags & SA_NODEFER) == 0) sigaddset(&mask, signal);
  sigset_t ours;
  pthread_sigmask(SIG_SETMASK, &mask, &ours);
  if ((earlier.sa_flags & SA_SIGINFO) != 0) {
    earlier.sa_sigaction(signal, info, context);
  } else {
    earlier.sa_handler(signal);
  }
  pthread_sigmask(SIG_SETMASK, &ours, nullptr);
}

// Lets the signal end the process by its default action once this handler returns.
// Context: signal handler.
void endByTheSignal(int signal, const siginfo_t* info, pid_t thread, const struct sigaction& to) {
  sigaction(signal, &to, nullptr);
  if (!raisedAgainByTheInstruction(signal, info)) syscall(SYS_tgkill, getpid(), thread, signal);
}

// Takes the right to report (one fault at a time); false when another thread's report did not
// end within the bound or this thread is reporting already.
// Context: signal handler.
bool takeReporter(pid_t thread) {
  const long deadline = nowMs() + kStartBoundMs + kCaptureBoundMs + 1000;
  for (;;) {
    pid_t none = 0;
    if (gReporter.compare_exchange_strong(none, thread)) return true;
    if (none == thread || nowMs() >= deadline) return false;
    pauseMs(10);
  }
}

// The report, then the earlier action.
// Context: signal handler.
void reportFirst(int slot, int signal, siginfo_t* info, void* context, pid_t thread) {
  const bool reporting = takeReporter(thread);
  if (reporting) report(signal, info, context, thread);
  const struct sigaction& earlier = gEarlier[slot];
  if (isFunction(earlier)) {
    // The process may go on from the earlier handler: its next fault is reported again.
    if (reporting) gReporter.store(0);
    const Registers before = registersOf(context);
    callEarlier(slot, signal, info, context);
    if (!stillOurs(signal)) return;  // the earlier handler chose what takes a repeat
    const Registers after = registersOf(context);
    if (raisedAgainByTheInstruction(signal, info) &&
        std::memcmp(&before, &after, sizeof before) == 0) {
      sigaction(signal, &earlier, nullptr);  // the repeat goes to it, as without us
    }
    return;
  }
  if (handlerOf(earlier) == reinterpret_cast<const void*>(SIG_IGN) &&
      !raisedAgainByTheInstruction(signal, info)) {
    if (reporting) gReporter.store(0);
    return;  // ignored, as before
  }
  // The process ends: other faults wait for that instead of reporting.
  endByTheSignal(signal, info, thread, earlier);
}

// The earlier handler first; a fault it does not recover from is reported and ends the process.
// Context: signal handler.
void chainAtStart(int slot, int signal, siginfo_t* info, void* context, pid_t thread) {
  const Registers before = registersOf(context);
  callEarlier(slot, signal, info, context);
  const Registers after = registersOf(context);
  const bool unrecovered =
      signal == SIGABRT || (raisedAgainByTheInstruction(signal, info) &&
                            std::memcmp(&before, &after, sizeof before) == 0);
  if (!unrecovered) return;
  if (takeReporter(thread)) report(signal, info, context, thread);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  endByTheSignal(signal, info, thread, fallback);
}

// Context: signal handler.
void onFault(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const auto thread = static_cast<pid_t>(syscall(SYS_gettid));
  const int slot = slotOf(signal);
  if (slot < 0) return;
  if (getpid() != gHostPid) {
    // A fork of the host: the earlier action alone.
    if (isFunction(gEarlier[slot])) {
      callEarlier(slot, signal, info, context);
    } else {
      endByTheSignal(signal, info, thread, gEarlier[slot]);
    }
  } else if (gStrategy.load() == kCrashvaultChainAtStart && isFunction(gEarlier[slot])) {
    chainAtStart(slot, signal, info, context, thread);
  } else {
    reportFirst(slot, signal, info, context, thread);
  }
  errno = savedErrno;
}

// A descriptor above 0 to 2, close-on-exec (the host may have started with them closed).
int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Starts CrashHandler with its end of the socket pair at descriptor 3 and nothing else open but
// 0 to 2; 0 when it cannot be started.
pid_t spawnHandler(int handlerEnd) {
  std::string host = std::to_string(getpid());
  std::string path = gHandlerPath, folder = gDumpFolder, upload = gUploadAddress;
  char* argv[] = {path.data(), host.data(), folder.data(), upload.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, handlerEnd, crashvault::kHandlerSocket);
  posix_spawn_file_actions_addclosefrom_np(&actions, crashvault::kHandlerSocket + 1);
  const platform::DefaultSignalSpawnAttributes attributes;
  pid_t child = 0;
  const int failed = posix_spawn(&child, path.c_str(), &actions, attributes.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? child : 0;
}

// A new socket pair and a CrashHandler on its other end; the host's end becomes gSocket, or for
// a restart takes the old end's place at the same descriptor. 0 when it fails.
pid_t startHandler() {
  if (gSocket >= 0 && !socketIsOurs()) return 0;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  int hostEnd = aboveStandard(ends[0]);
  const int handlerEnd = aboveStandard(ends[1]);
  if (hostEnd < 0 || handlerEnd < 0) {
    if (hostEnd >= 0) close(hostEnd);
    if (handlerEnd >= 0) close(handlerEnd);
    return 0;
  }
  const pid_t child = spawnHandler(handlerEnd);
  close(handlerEnd);
  if (child == 0) {
    close(hostEnd);
    return 0;
  }
  // It may attach from its start on, which its first look at whether it may trace needs under
  // Yama's ptrace scope 1.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
  struct stat info {};
  fstat(hostEnd, &info);
  gReplacing.store(true);
  gSocketDevice.store(info.st_dev);
  gSocketInode.store(info.st_ino);
  if (gSocket < 0) {
    gSocket = hostEnd;
  } else {
    // In place of the old end at once, so a fault never meets a closed or reused descriptor.
    dup3(hostEnd, gSocket, O_CLOEXEC);
    close(hostEnd);
  }
  gReplacing.store(false);
  gHandlerPid.store(child);
  gHandlerGeneration.fetch_add(1);
  return child;
}

// Reaps CrashHandler; one that ended while the process lives is started again, a bounded
// number of times.
void* watchHandler(void* argument) {
  auto child = static_cast<pid_t>(reinterpret_cast<intptr_t>(argument));
  for (;;) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // ECHILD: the host reaps its children itself; the child is gone all the same.
    if (getpid() != gHostPid || gRestarts >= kMostRestarts) break;
    ++gRestarts;
    child = startHandler();
    if (child == 0) break;
  }
  gHandlerGivenUp.store(true);
  return nullptr;
}

// A detached waiter for the child. It keeps the calling thread's signal mask, as the library's
// own threads do: blocking the library's suspension signal would make every termination report
// wait for it in vain.
bool startWaiter(pid_t child) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t waiter;
  const int failed = pthread_create(&waiter, &attributes, watchHandler,
                                    reinterpret_cast<void*>(static_cast<intptr_t>(child)));
  pthread_attr_destroy(&attributes);
  return failed == 0;
}

void freeAltStack(void* region) {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 &&
      current.ss_sp == static_cast<char*>(region) + gPageSize) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  munmap(region, gAltStackSize + gPageSize);
}

void sizeAltStacks() {
  gPageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = 64 * 1024;
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  if (minimum > 0 && static_cast<size_t>(minimum) * 4 > size)
    size = static_cast<size_t>(minimum) * 4;
  gAltStackSize = (size + gPageSize - 1) / gPageSize * gPageSize;
  gHaveAltStackKey = pthread_key_create(&gAltStackKey, freeAltStack) == 0;
}

// An alternate signal stack for the calling thread, with an inaccessible page below it, unless
// the thread has one already; the region when one was made (null otherwise).
void* giveAlternateStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return nullptr;
  void* region = mmap(nullptr, gAltStackSize + gPageSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  mprotect(region, gPageSize, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(region) + gPageSize;
  stack.ss_size = gAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(region, gAltStackSize + gPageSize);
    return nullptr;
  }
  return region;
}

bool hasAlternateStack() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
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
  gHostPid = getpid();
  gHandlerPath = handlerPath;
  gDumpFolder = dumpFolder;
  gUploadAddress = uploadAddress;
  // Without a CrashHandler the handlers still go in: the library may write the report itself.
  const pid_t child = startHandler();
  if (child != 0 && !startWaiter(child)) {
    // Nobody would reap it: undo the start.
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(gSocket);
    gSocket = -1;
    gHandlerPid.store(0);
  }
  if (child == 0 || gSocket < 0) gHandlerGivenUp.store(true);
  sizeAltStacks();
  giveAlternateStack();  // the initialising thread's lasts as long as the process
  installHandlers();
}

extern "C" __attribute__((visibility("default"))) int CrashvaultClientPrepareThread(void) {
  if (gAltStackSize == 0) return 0;
  if (hasAlternateStack()) return 1;
  void* region = giveAlternateStack();
  if (region == nullptr) return 0;
  if (!gHaveAltStackKey || pthread_setspecific(gAltStackKey, region) != 0) {
    // Nothing would free it at the thread's end.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(region, gAltStackSize + gPageSize);
    return 0;
  }
  return 1;
}

extern "C" __attribute__((visibility("default"))) void CrashvaultClientSetFaultHandlerStrategy(
    int strategy) {
  if (strategy == kCrashvaultReportFirst || strategy == kCrashvaultChainAtStart)
    gStrategy.store(strategy);
}

extern "C" __attribute__((visibility("default"))) void CrashvaultClientSetInProcessWriter(
    CrashvaultInProcessWriter writer) {
  gWriter.store(writer);
}
