// A host for signal scenarios: runs its arguments as commands, in order. Output lines go out with
// write(2) only, since the callbacks run while every other thread (a stdio user among them) is
// stopped.
//   init                       ZeltoCrashReporterInitialize(0, NULL, 1, 0)
//   enable:<dialog>:<options>  enables with the post-handler; prints "enable:<0|1>"
//   enable-bare:<d>:<o>        the same without a post-handler
//   enable-thread:<d>:<o>      enables from a thread that ends right after
//   pre                        SetCRPreHandler; prints "pre:<0|1>"
//   pre-session:<id>           SetCRPreHandler with a pre-handler that sets the session id <id>
//                              (SetCRStarwickSessionId) after its callback line
//   pre-stall                  the same with a pre-handler that prints "pre-handler:<sig>" and
//                              then never returns, as a report stuck on a lock would
//   own:<sig>                  installs the host's own handler, which prints
//                              "own:<sig>:<thread id>" and, with worker threads, "running:<n>"
//                              (of the counting threads, n made progress within 10 s),
//                              then adds a line to the file "own.txt" of the working folder
//   reraise:<sig>              installs a handler that only puts the default action back and
//                              raises the signal again: the least any handler costs
//   default:<sig>              puts the default action back
//   notify                     NotifyCRDaemonForNormalExit; prints "notify:<0|1>"
//   pre-count                  SetCRPreHandler with a pre-handler that, as its last act, starts
//                              counting the allocator calls of its own thread (and of all others
//                              while it counts); the post-handler stops as its first act and
//                              prints "alloc:<own calls>:<other threads' calls>" ("alloc:none"
//                              where the allocator cannot be interposed: under a sanitizer)
//   threads:<n>                starts n workers, every other one busy, the rest blocked in a read,
//                              and returns once all of them run their own code (a signal that
//                              comes while a thread still starts would stop it inside the
//                              allocator, whose lock the report then waits for)
//   idle-threads:<n>           n workers blocked in a read, started as threads:<n> starts them
//   alloc-threads:<n>          n workers that allocate and free without pause
//   block-all:<n>              n workers blocked in a read with every signal blocked
//   block-usr2:<n>             n busy workers with SIGUSR2 blocked (they take part in "stalled")
//   deep:<n>                   n workers 30 frames deep: every other one spinning, the rest
//                              blocked in a read
//   alarm:<s>                  SIGALRM from the kernel's timer in s seconds
//   tz:<zone>                  sets TZ, as a change of the local zone after the library loaded
//   ready                      prints "ready:<pid>:<own thread id>" and writes the same into
//                              the file "ready" of the working folder
//   sleep:<ms>                 sleeps
//   await:<file>               waits (at most 20 s) until <file> exists in the working folder
//   pause                      waits for signals for ever
//   spin                       counts for ever on this thread (it takes part in "stalled")
//   data:<key>:<value>         ZeltoCrashReporterAddData
//   dialog:<n>                 SetCRDialogOptions; prints "dialog:<0|1>"
//   email:<address>            SetCRDialogUserEmail; prints "email:<0|1>"
//   session:<id>               SetCRStarwickSessionId
//   close-above-2:<n>          closes every descriptor above 2, as sandboxing code does, then
//                              opens n files "own-<k>" of the working folder (empty) under the
//                              numbers just freed
//   write-std                  writes a line of text to descriptors 1 and 2 (a host started
//                              with them closed writes into whatever now holds those numbers)
//   fork                       forks a child that writes its pid into the file "child" of the
//                              working folder and then waits for signals for ever
//   pipe                       makes a pipe that is not close-on-exec, as a host's own
//   pipe-eof                   closes the pipe's write end and waits up to 5 s for end of file
//                              on its read end; prints "eof:<1|0>"
//   stderr-full                puts a pipe nobody reads on descriptor 2 and fills it, so a
//                              blocking write there never returns
//   load-later:<library>       waits (at most 20 s) for the file "load" of the working folder,
//                              loads <library> with dlopen, writes the file "loaded" and then
//                              waits for signals for ever
// The callbacks print "pre-handler:<sig>:<name>:<sender>:<thread id>" (and "post-handler:...")
// followed by "stalled:<a>/<b>": of the b counting threads, a made no progress in 100 ms.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZeltoCrashReporter.h"
#include "tests/support/CountedAllocator.h"

namespace {

constexpr int kMaxCounters = 2048;
std::atomic<unsigned long> gCounters[kMaxCounters];
std::atomic<int> gCounterCount{0};
int gBlockPipe[2] = {-1, -1};
std::atomic<int> gWorkersRunning{0};

long threadId() { return syscall(SYS_gettid); }

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (length > static_cast<int>(sizeof line) - 2) length = sizeof line - 2;
  line[length++] = '\n';
  ssize_t ignored = write(STDOUT_FILENO, line, static_cast<size_t>(length));
  (void)ignored;
}

void sleepMs(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

// How many counting threads made no progress in 100 ms.
int stalledCounters() {
  const int count = gCounterCount.load();
  unsigned long before[kMaxCounters];
  for (int i = 0; i < count; ++i) before[i] = gCounters[i].load();
  sleepMs(100);
  int stalled = 0;
  for (int i = 0; i < count; ++i) stalled += gCounters[i].load() == before[i] ? 1 : 0;
  return stalled;
}

// How many counting threads made progress, waiting up to 10 s for each: a resumed thread on a
// loaded machine may wait long for its turn.
int runningCounters() {
  const int count = gCounterCount.load();
  unsigned long before[kMaxCounters];
  for (int i = 0; i < count; ++i) before[i] = gCounters[i].load();
  int running = 0;
  for (int waited = 0; waited <= 10000; waited += 10) {
    running = 0;
    for (int i = 0; i < count; ++i) running += gCounters[i].load() != before[i] ? 1 : 0;
    if (running == count) break;
    sleepMs(10);
  }
  return running;
}

int addCounter() { return gCounterCount.fetch_add(1); }

int gHostPipe[2] = {-1, -1};

// Writes `text` into the file `name` of the working folder, whole or not at all. No allocation:
// a forked child uses it too.
bool publish(const char* name, const char* text) {
  char temporary[64];
  std::snprintf(temporary, sizeof temporary, "%s.tmp", name);
  const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto length = static_cast<ssize_t>(std::strlen(text));
  const bool written = fd >= 0 && write(fd, text, static_cast<size_t>(length)) == length;
  if (fd >= 0) close(fd);
  return written && rename(temporary, name) == 0;
}

bool endOfFileWithin(int fd, int ms) {
  pollfd watch{fd, POLLIN, 0};
  char byte;
  return poll(&watch, 1, ms) == 1 && read(fd, &byte, 1) == 0;
}

void callback(const char* which, int signal, const char* name, const char* sender) {
  say("%s:%d:%s:%s:%ld", which, signal, name ? name : "(null)", sender ? sender : "(null)",
      threadId());
  say("stalled:%d/%d", stalledCounters(), gCounterCount.load());
}

void preHandler(int signal, const char* name, const char* sender) {
  callback("pre-handler", signal, name, sender);
}
char gPreHandlerSession[128];
void sessionPreHandler(int signal, const char* name, const char* sender) {
  callback("pre-handler", signal, name, sender);
  SetCRStarwickSessionId(gPreHandlerSession);
}
void stallingPreHandler(int signal, const char*, const char*) {
  say("pre-handler:%d", signal);
  for (;;) pause();
}
void countingPreHandler(int signal, const char* name, const char* sender) {
  callback("pre-handler", signal, name, sender);
  zcrtest::startCountingAllocations();
}
void postHandler(int signal, const char* name, const char* sender) {
  if (zcrtest::isCountingAllocations()) {
    const zcrtest::AllocationCounts counts = zcrtest::stopCountingAllocations();
    if (zcrtest::kCountsAllocations) {
      say("alloc:%lu:%lu", counts.own, counts.others);
    } else {
      say("alloc:none");
    }
  }
  callback("post-handler", signal, name, sender);
}

void reraiseHandler(int signal) {
  ::signal(signal, SIG_DFL);
  raise(signal);
}

void ownHandler(int signal) {
  say("own:%d:%ld", signal, threadId());
  if (gCounterCount.load() > 0) say("running:%d", runningCounters());
  const int fd = open("own.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);  // for a test to wait on
  if (fd >= 0) {
    ssize_t ignored = write(fd, "own\n", 4);
    (void)ignored;
    close(fd);
  }
}

void busyWorker(int slot) {
  gWorkersRunning++;
  for (;;) gCounters[slot].fetch_add(1, std::memory_order_relaxed);
}

void blockedWorker() {
  gWorkersRunning++;
  char byte;
  for (;;) {
    if (read(gBlockPipe[0], &byte, 1) == 0) return;
  }
}

void allocatingWorker(int seed) {
  gWorkersRunning++;
  void* held[16] = {};
  for (unsigned long k = static_cast<unsigned long>(seed);; ++k) {
    const size_t slot = k % 16;
    std::free(held[slot]);
    held[slot] = std::malloc(16 + (k * 7919) % 4096);
  }
}

void blockSignals(bool all) {
  sigset_t set;
  sigemptyset(&set);
  if (all) {
    sigfillset(&set);
  } else {
    sigaddset(&set, SIGUSR2);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

__attribute__((noinline)) void descend(int level, bool spin, int slot) {
  if (level > 1) {
    descend(level - 1, spin, slot);
  } else if (spin) {
    busyWorker(slot);
  } else {
    blockedWorker();
  }
  asm volatile("");  // keeps every level a frame of its own
}

bool enable(const std::string& command, ZCRSignalCallback post) {
  unsigned dialog = 0, options = 0;
  std::sscanf(command.c_str() + command.find(':') + 1, "%u:%u", &dialog, &options);
  return ZeltoCrashReporterEnableSignalHandling(post, dialog, options);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const auto argument = [&] { return std::atoi(command.c_str() + command.find(':') + 1); };
    if (command == "init") {
      ZeltoCrashReporterInitialize(0, nullptr, 1, 0);
    } else if (command.rfind("enable:", 0) == 0) {
      say("enable:%d", enable(command, postHandler) ? 1 : 0);
    } else if (command.rfind("enable-bare:", 0) == 0) {
      say("enable:%d", enable(command, nullptr) ? 1 : 0);
    } else if (command.rfind("enable-thread:", 0) == 0) {
      bool enabled = false;
      long enabler = 0;
      std::thread([&] {
        enabler = threadId();
        enabled = enable(command, postHandler);
      }).join();
      say("enable:%d:%ld", enabled ? 1 : 0, enabler);
    } else if (command == "pre") {
      say("pre:%d", SetCRPreHandler(preHandler) ? 1 : 0);
    } else if (command.rfind("pre-session:", 0) == 0) {
      std::snprintf(gPreHandlerSession, sizeof gPreHandlerSession, "%s", command.c_str() + 12);
      say("pre:%d", SetCRPreHandler(sessionPreHandler) ? 1 : 0);
    } else if (command == "pre-stall") {
      say("pre:%d", SetCRPreHandler(stallingPreHandler) ? 1 : 0);
    } else if (command.rfind("own:", 0) == 0) {
      signal(argument(), ownHandler);
    } else if (command.rfind("reraise:", 0) == 0) {
      signal(argument(), reraiseHandler);
    } else if (command.rfind("default:", 0) == 0) {
      signal(argument(), SIG_DFL);
    } else if (command == "notify") {
      say("notify:%d", NotifyCRDaemonForNormalExit() ? 1 : 0);
    } else if (command.rfind("threads:", 0) == 0) {
      if (gBlockPipe[0] < 0 && pipe(gBlockPipe) != 0) return 70;
      const int n = argument();
      const int running = gWorkersRunning.load() + n;
      for (int k = 0; k < n; ++k) {
        if (k % 2 == 0) {
          std::thread(busyWorker, addCounter()).detach();
        } else {
          std::thread(blockedWorker).detach();
        }
      }
      while (gWorkersRunning.load() < running) sleepMs(1);
    } else if (command.rfind("idle-threads:", 0) == 0) {
      if (gBlockPipe[0] < 0 && pipe(gBlockPipe) != 0) return 70;
      const int n = argument();
      const int running = gWorkersRunning.load() + n;
      for (int k = 0; k < n; ++k) std::thread(blockedWorker).detach();
      while (gWorkersRunning.load() < running) sleepMs(1);
    } else if (command == "pre-count") {
      say("pre:%d", SetCRPreHandler(countingPreHandler) ? 1 : 0);
    } else if (command.rfind("alloc-threads:", 0) == 0 || command.rfind("block-all:", 0) == 0 ||
               command.rfind("block-usr2:", 0) == 0 || command.rfind("deep:", 0) == 0) {
      if (gBlockPipe[0] < 0 && pipe(gBlockPipe) != 0) return 70;
      const int n = argument();
      const int running = gWorkersRunning.load() + n;
      for (int k = 0; k < n; ++k) {
        if (command[0] == 'a') {
          std::thread(allocatingWorker, k).detach();
        } else if (command[0] == 'd') {
          const bool spin = k % 2 == 0;
          std::thread(descend, 30, spin, spin ? addCounter() : 0).detach();
        } else {
          const bool all = command[6] == 'a';
          const int slot = all ? 0 : addCounter();
          std::thread([all, slot] {
            blockSignals(all);
            if (all) {
              blockedWorker();
            } else {
              busyWorker(slot);
            }
          }).detach();
        }
      }
      while (gWorkersRunning.load() < running) sleepMs(1);
    } else if (command.rfind("tz:", 0) == 0) {
      setenv("TZ", command.c_str() + 3, 1);
    } else if (command.rfind("alarm:", 0) == 0) {
      alarm(static_cast<unsigned>(argument()));
    } else if (command == "ready") {
      say("ready:%d:%ld", static_cast<int>(getpid()), threadId());
      char text[64];
      std::snprintf(text, sizeof text, "%d:%ld\n", static_cast<int>(getpid()), threadId());
      if (!publish("ready", text)) return 71;
    } else if (command.rfind("data:", 0) == 0) {
      const std::string rest = command.substr(5);
      const auto colon = rest.find(':');
      ZeltoCrashReporterAddData(rest.substr(0, colon).c_str(),
                                colon == std::string::npos ? "" : rest.c_str() + colon + 1);
    } else if (command.rfind("session:", 0) == 0) {
      SetCRStarwickSessionId(command.c_str() + 8);
    } else if (command.rfind("dialog:", 0) == 0) {
      say("dialog:%d", SetCRDialogOptions(argument()) ? 1 : 0);
    } else if (command.rfind("email:", 0) == 0) {
      say("email:%d", SetCRDialogUserEmail(command.c_str() + 6) ? 1 : 0);
    } else if (command.rfind("close-above-2:", 0) == 0) {
      const int n = argument();
      syscall(SYS_close_range, 3u, ~0u, 0u);
      for (int k = 0; k < n; ++k) {
        const std::string name = "own-" + std::to_string(k);
        if (open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644) < 0) return 74;
      }
    } else if (command == "write-std") {
      const char line[] = "a line of the host's own output\n";
      for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        ssize_t ignored = write(fd, line, sizeof line - 1);
        (void)ignored;
      }
    } else if (command == "fork") {
      const pid_t child = fork();
      if (child < 0) return 72;
      if (child == 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
        if (!publish("child", text)) _exit(72);
        for (;;) pause();
      }
    } else if (command == "pipe") {
      if (pipe(gHostPipe) != 0) return 73;
    } else if (command == "pipe-eof") {
      close(gHostPipe[1]);
      say("eof:%d", endOfFileWithin(gHostPipe[0], 5000) ? 1 : 0);
    } else if (command.rfind("load-later:", 0) == 0) {
      for (int tries = 0; tries < 2000 && access("load", F_OK) != 0; ++tries) usleep(10000);
      if (dlopen(command.substr(command.find(':') + 1).c_str(), RTLD_NOW) == nullptr) return 74;
      const int marker = open("loaded", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (marker >= 0) close(marker);
      for (;;) pause();
    } else if (command == "stderr-full") {
      int ends[2];
      if (pipe(ends) != 0 || dup2(ends[1], 2) < 0) return 73;
      close(ends[1]);
      const int flags = fcntl(2, F_GETFL);
      fcntl(2, F_SETFL, flags | O_NONBLOCK);
      static const char block[4096] = {};
      while (write(2, block, sizeof block) > 0) {
      }
      fcntl(2, F_SETFL, flags);
    } else if (command.rfind("sleep:", 0) == 0) {
      sleepMs(argument());
    } else if (command.rfind("await:", 0) == 0) {
      // Polled: the host watches no file descriptors of its own.
      const std::string file = command.substr(command.find(':') + 1);
      for (int tries = 0; tries < 2000 && access(file.c_str(), F_OK) != 0; ++tries) usleep(10000);
    } else if (command == "pause") {
      for (;;) pause();
    } else if (command == "spin") {
      busyWorker(addCounter());
    } else {
      say("unknown:%s", command.c_str());
      return 64;
    }
  }
  return 0;
}
