// A host that crashes for fault-capture scenarios. It runs its arguments as commands, in order,
// printing one line per command on standard output:
//   init | init-off          ZeltoCrashReporterInitialize(0, NULL, 1, <1 | 0>): the capture
//                            framework on or off
//   own:<dump base>          installs the host's own SIGSEGV handler, which prints
//                            "own:<signal>:<si_code>:<si_addr>:<reports>" (reports: the files in
//                            <dump base>/<pid> whose name ends in .ips or .crash, or that
//                            announce one in progress), then puts the default action back, so
//                            the fault ends the process when it returns
//   recovering               installs the host's own SIGSEGV handler as a virtual machine does:
//                            a fault on its guard page jumps back out of the handler
//                            (siglongjmp), any other fault puts the default action back and
//                            returns, so it ends the process
//   recover:<n>              touches the guard page n times, recovering each time; prints
//                            "recovered:<n>"
//   nondumpable              makes the process non-dumpable (prctl), as a program that dropped
//                            its privileges is; prints "dumpable:<0|1>" after it
//   dumpable                 prints "dumpable:<0|1>"
//   thread-crash:<kind>      crashes by <kind> on a new thread (started now), then waits for
//                            ever; prints the "expect:" line from that thread
//   altstack                 a new thread prints "altstack:<1|0>" (whether it has an alternate
//                            signal stack), then ends; prints "freed:<1|0>" once it has (whether
//                            the stacks are given back: of 64 more threads, started one after
//                            the other, nearly all get that one or a few others)
//   unclean                  blocks SIGUSR2 and ignores SIGUSR1 on this thread, and opens
//                            /dev/null without close-on-exec at descriptor 9
//   enable                   enables signal handling (SIGTERM watched), prints "enable:<0|1>"
//   notify                   NotifyCRDaemonForNormalExit; prints "notify:<0|1>"
//   enable-faulting          the same with a pre-handler that dereferences null
//   threads:<n>              n workers that sleep in a read, returns once they all run
//   arm:<kind>               a worker that waits for "fire" and then crashes by <kind>
//   settle                   waits (at most 10 s) until the thread count holds for 300 ms
//   facts                    writes "facts" in the working folder: "threads:<n>" and one
//                            "image:<header address>:<build id>:<extent>" per loaded object
//                            (extent: of its PT_LOAD segments, page-aligned, in hexadecimal)
//   fire                     lets the armed worker crash, then waits for ever
//   crash:<kind>             crashes on this thread: null, abort, divide, ud2, int3, overflow;
//                            prints "expect:<function>:<file>:<first line>:<last line>" first
//   ready                    prints "ready:<pid>" and makes the file "ready" in the working folder
//   await:<file>             waits (at most 20 s) until <file> exists in the working folder
//   trigger                  reads one byte from the FIFO "trigger" in the working folder
//   allocators:<n>           n workers that allocate and free without pause, returns once
//                            they all run
//   blockers:<n>             n workers that block every signal and sleep in a read, returns
//                            once they all run
//   signal-self:<n>          sends signal n to the process
//   kill-handler             SIGKILLs the host's CrashHandler (without waiting for its end);
//                            prints "killed:<pid>" or "killed:none"
//   close-fds                closes every descriptor above 2, as a daemonising program does
//   connect:<port>           opens a TCP connection to 127.0.0.1:<port> (it takes the lowest
//                            free descriptor); prints "connected:<fd>"
//   pause | sleep:<ms> | exit:<status>
// Built without sanitizer instrumentation, so every crash is the plain fault it names.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <netinet/in.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "ZeltoCrashReporter.h"

namespace {

std::atomic<int> gRunning{0};
std::atomic<bool> gFire{false};
int gBlock[2] = {-1, -1};
std::string gDumpFolder;
volatile int gSink = 0;

void say(const std::string& line) {
  const std::string text = line + "\n";
  ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
  (void)ignored;
}

void sleepMs(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

int threadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// --- The crashes: each first prints where its faulting statement stands -----------------------

void expect(const char* function, int first, int last) {
  say(std::string("expect:") + function + ":fault_host.cpp:" + std::to_string(first) + ":" +
      std::to_string(last));
}

__attribute__((noinline)) void crashByNullDereference() {
  volatile int* volatile nowhere = nullptr;
  expect("crashByNullDereference", __LINE__ + 1, __LINE__ + 1);
  *nowhere = 1;
}

__attribute__((noinline)) void crashByAbort() {
  expect("crashByAbort", __LINE__ + 1, __LINE__ + 1);
  std::abort();
}

__attribute__((noinline)) void crashByDivision() {
  volatile int one = 1, zero = 0;
  expect("crashByDivision", __LINE__ + 1, __LINE__ + 1);
  gSink = one / zero;
}

__attribute__((noinline)) void crashByTrapInstruction() {
  expect("crashByTrapInstruction", __LINE__ + 1, __LINE__ + 1);
  __builtin_trap();
}

__attribute__((noinline)) void crashByBreakpoint() {
  expect("crashByBreakpoint", __LINE__ + 1, __LINE__ + 1);
  asm volatile("int3\n\tnop");  // the trap reports the instruction after it, on the same line
  gSink = 2;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
constexpr int kOverflowFirst = __LINE__ + 1;
__attribute__((noinline)) int crashByOverflow(int depth) {
  volatile char pad[512];
  pad[depth % sizeof pad] = static_cast<char>(depth);
  return crashByOverflow(depth + 1) + pad[(depth + 1) % sizeof pad];
}
constexpr int kOverflowLast = __LINE__ - 1;
#pragma GCC diagnostic pop

void overflowTheStack() {
  expect("crashByOverflow", kOverflowFirst, kOverflowLast);
  gSink = crashByOverflow(0);
}

struct Crash {
  const char* kind;
  void (*run)();
};

const Crash kCrashes[] = {
    {"null", crashByNullDereference}, {"abort", crashByAbort},     {"divide", crashByDivision},
    {"ud2", crashByTrapInstruction},  {"int3", crashByBreakpoint}, {"overflow", overflowTheStack},
};

bool crash(const std::string& kind) {
  for (const Crash& c : kCrashes) {
    if (kind == c.kind) {
      c.run();
      return true;
    }
  }
  return false;
}

// --- Facts the test compares the report with -------------------------------------------------

std::string hex(const unsigned char* bytes, size_t size) {
  std::string text;
  char digits[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    text += digits;
  }
  return text;
}

int addImage(dl_phdr_info* info, size_t, void* argument) {
  auto* out = static_cast<std::string*>(argument);
  unsigned long long header = 0, lowest = ~0ULL, highest = 0;
  std::string buildId;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      lowest = std::min<unsigned long long>(lowest, segment.p_vaddr);
      highest = std::max<unsigned long long>(highest, segment.p_vaddr + segment.p_memsz);
    }
    if (segment.p_type == PT_LOAD && segment.p_offset == 0 && header == 0) {
      header = info->dlpi_addr + segment.p_vaddr;
    } else if (segment.p_type == PT_NOTE && buildId.empty()) {
      const auto* notes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
      size_t at = 0;
      while (at + sizeof(ElfW(Nhdr)) <= segment.p_memsz) {
        ElfW(Nhdr) note;
        std::memcpy(&note, notes + at, sizeof note);
        const size_t name = at + sizeof note;
        const size_t desc = name + ((note.n_namesz + 3) & ~3u);
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            std::memcmp(notes + name, "GNU", 4) == 0) {
          buildId = hex(notes + desc, note.n_descsz);
          break;
        }
        at = desc + ((note.n_descsz + 3) & ~3u);
      }
    }
  }
  const unsigned long long page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  const unsigned long long extent =
      highest > lowest ? (highest + page - 1) / page * page - lowest / page * page : 0;
  char line[64];
  std::snprintf(line, sizeof line, "image:%llX:", header);
  char size[32];
  std::snprintf(size, sizeof size, ":%llX", extent);
  *out += line + buildId + size + "\n";
  return 0;
}

void writeFacts() {
  std::string text = "threads:" + std::to_string(threadCount()) + "\n";
  dl_iterate_phdr(addImage, &text);
  const int fd = open("facts.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::exit(71);
  close(fd);
  if (rename("facts.tmp", "facts") != 0) std::exit(71);
}

// --- Handlers and threads ------------------------------------------------------------------------

void ownHandler(int signal, siginfo_t* info, void*) {
  int reports = 0;
  if (DIR* folder = opendir(gDumpFolder.c_str())) {
    while (dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      const auto endsWith = [&](const std::string& tail) {
        return name.size() > tail.size() &&
               name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
      };
      reports += endsWith(".ips") || endsWith(".crash") || name == ".in-progress";
    }
    closedir(folder);
  }
  char line[128];
  std::snprintf(line, sizeof line, "own:%d:%d:%p:%d", signal, info->si_code, info->si_addr,
                reports);
  say(line);
  ::signal(signal, SIG_DFL);
}

void faultingPreHandler(int, const char*, const char*) { crashByNullDereference(); }

// --- A host that recovers from faults on purpose ------------------------------------------------

char* gGuard = nullptr;
sigjmp_buf gRecovery;

void recoveringHandler(int signal, siginfo_t* info, void*) {
  const auto* address = static_cast<const char*>(info->si_addr);
  if (gGuard != nullptr && address >= gGuard && address < gGuard + 4096) siglongjmp(gRecovery, 1);
  ::signal(signal, SIG_DFL);  // not ours: the fault ends the process once this returns
}

void installRecovering() {
  gGuard = static_cast<char*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (gGuard == MAP_FAILED) std::exit(70);
  struct sigaction action {};
  action.sa_sigaction = recoveringHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

// The counters live outside the frame, which siglongjmp returns into.
int gRecoveries = 0;
int gAttempt = 0;

int recoverFrom(int faults) {
  gRecoveries = 0;
  for (gAttempt = 0; gAttempt < faults; ++gAttempt) {
    if (sigsetjmp(gRecovery, 1) == 0) {
      *reinterpret_cast<volatile char*>(gGuard) = 1;
    } else {
      ++gRecoveries;
    }
  }
  return gRecoveries;
}

// --- Threads started after initialisation --------------------------------------------------------

std::atomic<uintptr_t> gAltStack{0};

void* noteAltStack(void*) {
  stack_t current{};
  const bool has = sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
  gAltStack = has ? reinterpret_cast<uintptr_t>(current.ss_sp) : 0;
  return nullptr;
}

void* reportAltStack(void*) {
  noteAltStack(nullptr);
  say(std::string("altstack:") + (gAltStack != 0 ? "1" : "0"));
  return nullptr;
}

void* crashOnThread(void* kind) {
  crash(*static_cast<std::string*>(kind));
  return nullptr;
}

void sleeper() {
  gRunning++;
  char byte;
  while (read(gBlock[0], &byte, 1) != 0) {
  }
}

void allocator() {
  gRunning++;
  for (size_t round = 0;; ++round) {
    auto* block = new char[16 + round % 4096];
    block[0] = static_cast<char>(round);
    gSink = gSink + block[0];
    delete[] block;
  }
}

void blocker() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  sleeper();
}

// The host's child running CrashHandler, or 0.
pid_t crashHandlerChild() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  pid_t found = 0;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.' || found != 0) continue;
    FILE* children =
        std::fopen((std::string("/proc/self/task/") + task->d_name + "/children").c_str(), "r");
    if (children == nullptr) continue;
    for (long child = 0; found == 0 && std::fscanf(children, "%ld", &child) == 1;) {
      char target[4096] = {};
      const std::string exe = "/proc/" + std::to_string(child) + "/exe";
      const ssize_t length = readlink(exe.c_str(), target, sizeof target - 1);
      if (length > 0 && std::strcmp(basename(target), "CrashHandler") == 0)
        found = static_cast<pid_t>(child);
    }
    std::fclose(children);
  }
  closedir(tasks);
  return found;
}

void armedWorker(std::string kind) {
  gRunning++;
  while (!gFire.load()) sleepMs(1);
  crash(kind);
}

void settle() {
  int last = threadCount();
  for (int waited = 0, still = 0; waited < 10000 && still < 300; waited += 10) {
    sleepMs(10);
    const int now = threadCount();
    still = now == last ? still + 10 : 0;
    last = now;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (pipe(gBlock) != 0) return 70;
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const auto argument = [&] { return command.substr(command.find(':') + 1); };
    if (command == "init" || command == "init-off") {
      ZeltoCrashReporterInitialize(0, nullptr, 1, command == "init" ? 1 : 0);
      say("init");
    } else if (command.rfind("own:", 0) == 0) {
      gDumpFolder = argument() + "/" + std::to_string(getpid());
      struct sigaction action {};
      action.sa_sigaction = ownHandler;
      action.sa_flags = SA_SIGINFO;
      sigaction(SIGSEGV, &action, nullptr);
    } else if (command == "recovering") {
      installRecovering();
    } else if (command.rfind("recover:", 0) == 0) {
      say("recovered:" + std::to_string(recoverFrom(std::atoi(argument().c_str()))));
    } else if (command == "nondumpable" || command == "dumpable") {
      if (command == "nondumpable") prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
      say("dumpable:" + std::to_string(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)));
    } else if (command.rfind("thread-crash:", 0) == 0) {
      // pthread_create itself, as a host calls it (std::thread would do so too).
      static std::string kind;
      kind = argument();
      pthread_t thread;
      if (pthread_create(&thread, nullptr, crashOnThread, &kind) != 0) return 70;
      for (;;) pause();
    } else if (command == "altstack") {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, reportAltStack, nullptr) != 0) return 70;
      pthread_join(thread, nullptr);
      // Threads the library starts meanwhile may take a stack too, so a few are allowed for.
      std::set<uintptr_t> stacks{gAltStack.load()};
      for (int started = 0; started < 64; ++started) {
        if (pthread_create(&thread, nullptr, noteAltStack, nullptr) != 0) return 70;
        pthread_join(thread, nullptr);
        stacks.insert(gAltStack.load());
      }
      say(std::string("freed:") + (stacks.count(0) == 0 && stacks.size() <= 8 ? "1" : "0"));
    } else if (command == "unclean") {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGUSR2);
      sigprocmask(SIG_BLOCK, &blocked, nullptr);
      signal(SIGUSR1, SIG_IGN);
      const int fd = open("/dev/null", O_RDONLY);
      if (fd < 0 || dup2(fd, 9) != 9) return 70;
    } else if (command == "notify") {
      say(std::string("notify:") + (NotifyCRDaemonForNormalExit() ? "1" : "0"));
    } else if (command == "enable" || command == "enable-faulting") {
      say(std::string("enable:") +
          (ZeltoCrashReporterEnableSignalHandling(nullptr, 1, 2) ? "1" : "0"));
      if (command == "enable-faulting") SetCRPreHandler(faultingPreHandler);
    } else if (command.rfind("threads:", 0) == 0) {
      const int n = std::atoi(argument().c_str());
      const int running = gRunning.load() + n;
      for (int k = 0; k < n; ++k) std::thread(sleeper).detach();
      while (gRunning.load() < running) sleepMs(1);
    } else if (command.rfind("arm:", 0) == 0) {
      const int running = gRunning.load() + 1;
      std::thread(armedWorker, argument()).detach();
      while (gRunning.load() < running) sleepMs(1);
    } else if (command == "settle") {
      settle();
    } else if (command == "facts") {
      writeFacts();
    } else if (command == "fire") {
      gFire = true;
      for (;;) pause();
    } else if (command.rfind("crash:", 0) == 0) {
      if (!crash(argument())) return 64;
    } else if (command.rfind("allocators:", 0) == 0 || command.rfind("blockers:", 0) == 0) {
      const int n = std::atoi(argument().c_str());
      const int running = gRunning.load() + n;
      for (int k = 0; k < n; ++k) std::thread(command[0] == 'a' ? allocator : blocker).detach();
      while (gRunning.load() < running) sleepMs(1);
    } else if (command.rfind("signal-self:", 0) == 0) {
      kill(getpid(), std::atoi(argument().c_str()));
    } else if (command == "kill-handler") {
      const pid_t handler = crashHandlerChild();
      if (handler > 0) kill(handler, SIGKILL);
      say("killed:" + (handler > 0 ? std::to_string(handler) : std::string("none")));
    } else if (command == "close-fds") {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    } else if (command.rfind("connect:", 0) == 0) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(std::atoi(argument().c_str())));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 70;
      say("connected:" + std::to_string(fd));
    } else if (command == "ready") {
      say("ready:" + std::to_string(getpid()));
      const int fd = open("ready", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 71;
      close(fd);
    } else if (command.rfind("await:", 0) == 0) {
      for (int waited = 0; waited < 20000 && access(argument().c_str(), F_OK) != 0; waited += 10)
        sleepMs(10);
    } else if (command == "trigger") {
      char byte;
      const int fd = open("trigger", O_RDONLY);
      if (fd < 0 || read(fd, &byte, 1) != 1) return 72;
      close(fd);
    } else if (command == "pause") {
      for (;;) pause();
    } else if (command.rfind("sleep:", 0) == 0) {
      sleepMs(std::atol(argument().c_str()));
    } else if (command.rfind("exit:", 0) == 0) {
      return std::atoi(argument().c_str());
    } else {
      say("unknown:" + command);
      return 64;
    }
  }
  return 0;
}
