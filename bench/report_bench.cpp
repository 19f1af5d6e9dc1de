// Time and peak memory of writing one report for a process with 8, 64 and 256 threads whose
// stacks are 30 frames deep. Each size runs in a child process of its own, so its peak resident
// size (wait4) is its own; the child writes the report several times, the way the signal
// dispatch does (through the tests' entry point), and reports the median of each part: the
// preparation before any thread stops, the stop of every thread (each records its stack), the
// writing while they are stopped, and their resumption. Beside it: what capturing every stopped
// thread's stack one at a time (resume, SIGUSR2, wait) costs, which the recording replaces, and
// what writing the finished report once costs.
//
//   report_bench [threads...]        (default: 8 64 256; the files go under $TMPDIR or /tmp)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZeltoCrashReporterFramework/Callstack.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/CrashReport.h"
#include "platform/storage/Files.h"
#include "platform/threads/Threads.h"
#include "tests/support/ReportAsDispatch.h"

namespace {

constexpr int kDepth = 30;
constexpr int kRounds = 5;

std::mutex parkMutex;
std::condition_variable parkedChanged;
int parkedCount = 0;
std::condition_variable never;
std::atomic<bool> released{false};  // never set: the threads stay parked

__attribute__((noinline)) void park() {
  std::unique_lock<std::mutex> lock(parkMutex);
  ++parkedCount;
  parkedChanged.notify_all();
  while (!released.load()) never.wait(lock);
}

// Recurses to the wanted depth, then parks for good. noinline and the volatile use keep every
// level a real frame.
__attribute__((noinline)) int descend(int level) {
  if (level <= 1) {
    park();
    return 0;
  }
  volatile int keep = descend(level - 1);
  return keep + 1;
}

long maxResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int child(int threads) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zcr-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return 2;
  setenv("HOME", pattern.c_str(), 1);
  const std::string home = pattern;
  UserLibrary = "~/Library";
  sApplicationName = "BenchApp";
  cr_signals = {{"15", "SIGTERM"}};
  platform::createDirectories(home + "/Library/Preferences");
  platform::writeFileAtomically(home + "/Library/Preferences/com.zelto.crashreporter.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                                "version=\"1.0\"><dict/></plist>\n");

  for (int i = 0; i < threads; ++i) std::thread([] { descend(kDepth); }).detach();
  {
    std::unique_lock<std::mutex> lock(parkMutex);
    parkedChanged.wait(lock, [&] { return parkedCount == threads; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long before = maxResidentKiB();

  std::vector<double> totals, prepares, stops, writes, resumes;
  std::string report;
  const platform::ThreadId enabling = platform::currentThreadId();
  for (int round = 0; round < kRounds; ++round) {
    std::thread dispatch([&] {
      DispatchTimes parts;
      ZeltoCrashReportGenerateAsDispatch(enabling, 15, &parts);
      totals.push_back(parts.prepare + parts.stop + parts.write + parts.resume);
      prepares.push_back(parts.prepare);
      stops.push_back(parts.stop);
      writes.push_back(parts.write);
      resumes.push_back(parts.resume);
    });
    dispatch.join();
    report = platform::readFile(signal_report.report_path.value_or("")).value_or("");
  }
  const long after = maxResidentKiB();
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2] * 1e3;
  };

  // The stacks one thread at a time: every other thread stopped, then each captured.
  double captureOnly = 0;
  std::thread([&] {
    const platform::ThreadId self = platform::currentThreadId();
    dispatchThread = self;
    std::vector<platform::ThreadId> all(threads + 16);
    all.resize(std::min(all.size(), platform::listThreads(all.data(), all.size())));
    for (const auto thread : all) {
      if (thread != self) platform::suspendThread(thread);
    }
    static void* frames[kCallstackCapacity];
    const auto start = std::chrono::steady_clock::now();
    for (const auto thread : all)
      zeltoCrashreporterGetCallstack(thread, frames, static_cast<int>(thread));
    captureOnly = seconds(std::chrono::steady_clock::now() - start);
    for (const auto thread : all) {
      if (thread != self) platform::resumeThread(thread);
    }
  }).join();

  const auto onceStart = std::chrono::steady_clock::now();
  platform::writeFileAtomically(home + "/once.crash", report);
  const double once = seconds(std::chrono::steady_clock::now() - onceStart);

  std::printf(
      "threads %4d  report %7.2f ms (median of %d): prepare %6.2f  stop %6.2f  write %6.2f  "
      "resume %5.2f ms  size %7zu B  write-once %.3f ms  one-at-a-time capture %7.2f ms  peak "
      "rise %ld KiB\n",
      threads, median(totals), kRounds, median(prepares), median(stops), median(writes),
      median(resumes), report.size(), once * 1e3, captureOnly * 1e3, after - before);
  std::fflush(stdout);
  std::filesystem::remove_all(home);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {8, 64, 256};
  for (const int threads : sizes) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) child(threads);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    std::printf("threads %4d  process peak resident %ld KiB  exit %d\n", threads, usage.ru_maxrss,
                WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
  }
  return 0;
}
