// A host for the cost benchmarks (cost_bench): runs its arguments as commands, in order, and
// prints one line per figure on standard output.
//   init:<crashpad>        ZeltoCrashReporterInitialize(0, NULL, 1, crashpad)
//   enable                 ZeltoCrashReporterEnableSignalHandling(NULL, 1, SIGTERM's bit),
//                          timed: "enable_ns:<ns>"
//   sleep:<ms>
//   threads:<n>            n threads started and joined one after the other, through the
//                          pthread_create the host links (the library's) and through the C
//                          library's own, alternately: "start_end_ns:<library>:<libc>" per thread
//   together:<n>           n threads started that wait until all have started, then end at
//                          once, through each pthread_create in turn:
//                          "together_ns:<library>:<libc>" per thread, from the release to the
//                          last join
//   arenas                 "arenas:<n>": the malloc arenas of the process (from malloc_info)
//   ready                  writes the file "ready" in the working folder
//   pause                  waits for signals for ever
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZeltoCrashReporter.h"

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

Create libcCreate() {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  return libc ? reinterpret_cast<Create>(dlsym(libc, "pthread_create")) : nullptr;
}

long long nsSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              begin)
      .count();
}

void* nothing(void*) { return nullptr; }

// n threads started and joined one at a time; ns per thread.
long long oneAtATime(Create create, int n) {
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    pthread_t thread;
    if (create(&thread, nullptr, nothing, nullptr) != 0) return -1;
    pthread_join(thread, nullptr);
  }
  return nsSince(begin) / n;
}

std::atomic<int> gStarted{0};
std::atomic<bool> gRelease{false};

void* waitForRelease(void*) {
  gStarted.fetch_add(1);
  while (!gRelease.load()) usleep(200);
  return nullptr;
}

// n threads that end together; ns per thread from the release to the last join.
long long together(Create create, int n) {
  gStarted = 0;
  gRelease = false;
  std::vector<pthread_t> threads(static_cast<size_t>(n));
  for (auto& thread : threads) {
    if (create(&thread, nullptr, waitForRelease, nullptr) != 0) return -1;
  }
  while (gStarted.load() < n) usleep(100);
  const auto begin = std::chrono::steady_clock::now();
  gRelease = true;
  for (auto& thread : threads) pthread_join(thread, nullptr);
  return nsSince(begin) / n;
}

int arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const Create ours = pthread_create;
  const Create libc = libcCreate();
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const int number = std::atoi(command.c_str() + command.find(':') + 1);
    if (command.rfind("init:", 0) == 0) {
      ZeltoCrashReporterInitialize(0, nullptr, 1, static_cast<uint32_t>(number));
    } else if (command == "enable") {
      const auto begin = std::chrono::steady_clock::now();
      ZeltoCrashReporterEnableSignalHandling(nullptr, 1, 0x2);
      std::printf("enable_ns:%lld\n", nsSince(begin));
    } else if (command.rfind("sleep:", 0) == 0) {
      usleep(static_cast<useconds_t>(number) * 1000);
    } else if (command.rfind("threads:", 0) == 0 && libc != nullptr) {
      oneAtATime(ours, number);  // warm: the first threads map their stacks
      oneAtATime(libc, number);
      std::printf("start_end_ns:%lld:%lld\n", oneAtATime(ours, number), oneAtATime(libc, number));
    } else if (command.rfind("together:", 0) == 0 && libc != nullptr) {
      const long long library = together(ours, number);
      std::printf("together_ns:%lld:%lld\n", library, together(libc, number));
    } else if (command == "arenas") {
      std::printf("arenas:%d\n", arenas());
    } else if (command == "ready") {
      close(open("ready", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    } else if (command == "pause") {
      std::fflush(stdout);
      for (;;) pause();
    } else {
      std::printf("unknown:%s\n", command.c_str());
      return 64;
    }
    std::fflush(stdout);
  }
  return 0;
}
