// The time from a watched SIGTERM's delivery to the host's end, as the sender sees it: the
// signal is sent once the host is ready and the clock stops when the host has been reaped.
// In between the library stops every thread, calls the callbacks, writes the report (one
// section per thread), restores the action and raises the signal again. The same host with
// the signal unwatched gives the floor (the default action alone).
//
// Needs the build's test hosts (ZCR_BUILD_TESTS): build/testhosts/signal_host.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchApp.h"

namespace fs = std::filesystem;

namespace {

// The signal host in its own bundle and home.
struct World : bench::BenchApp {
  World() : BenchApp("signal_host") {}

  // Starts the host; -1 when it cannot start or never gets ready.
  pid_t start(const std::vector<std::string>& commands) const {
    std::error_code ignored;
    fs::remove(work / "ready", ignored);
    fs::remove_all(home / "Library/Logs/DiagnosticReports", ignored);
    const pid_t pid = spawn(commands);
    if (pid < 0) return -1;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !fs::exists(work / "ready");) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pid;
  }
};

const World& world() {
  static World w;
  return w;
}

// state.range(0): worker threads (half busy, half blocked); state.range(1): 1 when SIGTERM is
// watched.
void BM_SigtermToEnd(benchmark::State& state) {
  if (!world().ready) {
    state.SkipWithError("needs build/testhosts/signal_host and the built framework");
    return;
  }
  const std::string options = state.range(1) ? "2" : "0";
  const std::vector<std::string> commands{"init", "enable-bare:1:" + options,
                                          "threads:" + std::to_string(state.range(0)), "ready",
                                          "spin"};
  for (auto _ : state) {
    const pid_t pid = world().start(commands);
    if (pid < 0) {
      state.SkipWithError("the host never got ready");
      return;
    }
    const auto begin = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) {
      state.SkipWithError("the host did not end by SIGTERM");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}

BENCHMARK(BM_SigtermToEnd)
    ->ArgNames({"threads", "watched"})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Args({8, 0})
    ->Args({64, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
