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
#include <vector>

#include "BenchApp.h"

namespace fs = std::filesystem;

namespace {

const bench::BenchApp& world() {
  static const bench::BenchApp app("signal_host");
  return app;
}

// Starts the host once its last run's files are gone; -1 when it never gets ready.
pid_t start(const std::vector<std::string>& commands) {
  return world().spawnReady(commands, "Library/Logs/DiagnosticReports");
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
    const pid_t pid = start(commands);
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
