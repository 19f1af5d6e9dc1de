// The time from a watched SIGTERM's delivery to the host's end, as the sender sees it: the
// signal is sent once the host is ready and the clock stops when the host has been reaped.
// In between the library stops every thread (from the signal's own handler, the report being
// prepared beforehand), calls the callbacks, writes the report (one section per thread),
// restores the action and raises the signal again. Side by side: the same
// host with the signal unwatched (the default action alone, the floor), and the time
// `eu-stack -p` takes to list the same host's threads from outside, and the watched signal with
// the minidump beside the report turned off by the host's Info.plist.
// The host's workers are 30 frames deep, every other one spinning, the rest blocked in a read.
// The host has run for 50 ms after enabling before it counts as ready: the library indexes the
// symbol tables on its dispatch thread as that thread starts, which a real host has long done
// when a signal comes.
// Each case runs on an idle machine and again with every core kept busy by this program.
//
// Needs the build's test hosts (ZCR_BUILD_TESTS): build/testhosts/signal_host.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchApp.h"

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

enum Mode {
  kUnwatched = 0,
  kWatched = 1,
  kSampled = 2,
  kWatchedWithoutMinidump = 3,
  kOwnHandler = 4
};

// Runs `eu-stack -p pid` to its end, its output discarded; false when it fails.
bool sample(pid_t pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string tool = "/usr/bin/eu-stack", option = "-p", target = std::to_string(pid);
  char* argv[] = {tool.data(), option.data(), target.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// state.range(0): worker threads; state.range(1): the Mode; state.range(2): 1 with every core
// kept busy; state.range(3): 1 for workers that all wait in a read instead of 30 frames deep.
void BM_SigtermToEnd(benchmark::State& state) {
  if (!world().ready) {
    state.SkipWithError("needs build/testhosts/signal_host and the built framework");
    return;
  }
  const auto mode = static_cast<Mode>(state.range(1));
  const bool watched = mode == kWatched || mode == kWatchedWithoutMinidump;
  world().writeHostInfo(mode == kWatchedWithoutMinidump ? "<key>ZCRWriteMinidumps</key><false/>\n"
                                                        : "");
  const std::vector<std::string> commands{
      "init",
      std::string("enable-bare:1:") + (watched ? "2" : "0"),
      mode == kOwnHandler ? "reraise:15" : "sleep:0",
      (state.range(3) != 0 ? "idle-threads:" : "deep:") + std::to_string(state.range(0)),
      "sleep:50",
      "ready",
      "spin"};
  const bench::Hog hog(state.range(2) != 0);
  for (auto _ : state) {
    const pid_t pid = start(commands);
    if (pid < 0) {
      state.SkipWithError("the host never got ready");
      return;
    }
    const auto begin = std::chrono::steady_clock::now();
    bool sampled = true;
    if (mode == kSampled) sampled = sample(pid);
    const auto sampledAt = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    if (!sampled) {
      state.SkipWithError("eu-stack could not sample the host");
      return;
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) {
      state.SkipWithError("the host did not end by SIGTERM");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(mode == kSampled ? sampledAt - begin : end - begin).count());
  }
}

BENCHMARK(BM_SigtermToEnd)
    ->ArgNames({"threads", "mode", "busy", "idle"})
    ->ArgsProduct(
        {{8, 64, 256}, {kWatched, kWatchedWithoutMinidump, kUnwatched, kSampled}, {0, 1}, {0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
// Idle hosts (every worker parked in a read), watched against unwatched, for the aim of within
// twice the unwatched host at 8 to 256 threads.
BENCHMARK(BM_SigtermToEnd)
    ->ArgNames({"threads", "mode", "busy", "idle"})
    ->ArgsProduct({{8, 64, 256}, {kWatched, kUnwatched}, {0}, {1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
// At scale: the aim is within three times the host's own re-raising handler (mode 4), measured as
// an ordinary user (no CAP_SYS_NICE, so every thread competes at nice 0):
//   setpriv --reuid=65534 --regid=65534 --clear-groups build/bench/signal_bench
//     --benchmark_filter='threads:1024'
BENCHMARK(BM_SigtermToEnd)
    ->ArgNames({"threads", "mode", "busy", "idle"})
    ->ArgsProduct(
        {{1024}, {kWatched, kWatchedWithoutMinidump, kUnwatched, kOwnHandler}, {0}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
