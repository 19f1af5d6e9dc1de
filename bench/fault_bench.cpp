// A fault crash from the fault to the host's reaping, with the capture framework on: the host
// dereferences null once the bench writes a byte into its FIFO, and the clock stops when the
// host, ended by SIGSEGV, has been reaped. In between CrashHandler stops every thread, unwinds
// and names each (with source lines), writes the report and answers. Beside it, in the same
// run, `eu-stack -p` (and `eu-stack -s -p`, with source lines) of the same host, idle with the
// framework on, from the tool's start to its end, and the fault with the framework off (the
// default action alone).
//
// Needs the build's test hosts (ZCR_BUILD_TESTS): build/testhosts/fault_host.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchApp.h"

namespace fs = std::filesystem;

namespace {

const bench::BenchApp& world() {
  static const bench::BenchApp app("fault_host");
  return app;
}

// Starts the host once its last run's files are gone; -1 when it never gets ready.
pid_t start(const std::vector<std::string>& commands) {
  return world().spawnReady(commands, "Library/Logs/Zelto/CrashPadDumps");
}

std::vector<std::string> hostCommands(bool framework, int64_t threads, const char* last) {
  return {framework ? "init" : "init-off", "threads:" + std::to_string(threads), "settle", "ready",
          last};
}

// state.range(0): worker threads; state.range(1): 1 with the capture framework on.
void BM_FaultToReaped(benchmark::State& state) {
  if (!world().ready) {
    state.SkipWithError("needs build/testhosts/fault_host and the built framework");
    return;
  }
  const fs::path trigger = world().work / "trigger";
  std::error_code ignored;
  fs::remove(trigger, ignored);
  if (mkfifo(trigger.c_str(), 0600) != 0) {
    state.SkipWithError("cannot make the trigger FIFO");
    return;
  }
  std::vector<std::string> commands = hostCommands(state.range(1) != 0, state.range(0), "trigger");
  commands.push_back("crash:null");
  for (auto _ : state) {
    const pid_t pid = start(commands);
    if (pid < 0) {
      state.SkipWithError("the host never got ready");
      return;
    }
    const int fd = open(trigger.c_str(), O_WRONLY);  // waits until the host opens it
    const auto begin = std::chrono::steady_clock::now();
    const bool sent = fd >= 0 && write(fd, "x", 1) == 1;
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    if (fd >= 0) close(fd);
    if (!sent || !WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) {
      state.SkipWithError("the host did not end by SIGSEGV");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}

// state.range(0): worker threads of the idle host that eu-stack reads; state.range(1): 1 with
// source lines (-s), as the report has them.
void BM_EuStack(benchmark::State& state) {
  if (!world().ready || !fs::exists("/usr/bin/eu-stack")) {
    state.SkipWithError("needs build/testhosts/fault_host, the built framework and eu-stack");
    return;
  }
  const pid_t host = start(hostCommands(true, state.range(0), "pause"));
  if (host < 0) {
    state.SkipWithError("the host never got ready");
    return;
  }
  std::string pid = std::to_string(host);
  char program[] = "/usr/bin/eu-stack";
  char lines[] = "-s";
  char option[] = "-p";
  std::vector<char*> argv{program};
  if (state.range(1) != 0) argv.push_back(lines);
  argv.insert(argv.end(), {option, pid.data(), nullptr});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    pid_t tool = -1;
    int status = 0;
    const bool ran = posix_spawn(&tool, program, &actions, nullptr, argv.data(), environ) == 0 &&
                     waitpid(tool, &status, 0) == tool;
    const auto end = std::chrono::steady_clock::now();
    if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("eu-stack failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
  posix_spawn_file_actions_destroy(&actions);
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
}

BENCHMARK(BM_FaultToReaped)
    ->ArgNames({"threads", "framework"})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Args({8, 0})
    ->Args({64, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

BENCHMARK(BM_EuStack)
    ->ArgNames({"threads", "lines"})
    ->Args({8, 0})
    ->Args({64, 0})
    ->Args({8, 1})
    ->Args({64, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
