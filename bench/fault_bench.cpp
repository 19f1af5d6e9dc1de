// A fault crash from the fault to the host's reaping, with the capture framework on: the host
// dereferences null once the bench writes a byte into its FIFO, and the clock stops when the
// host, ended by SIGSEGV, has been reaped (the host waits only while CrashHandler stops and
// reads its threads). A second clock stops when the report is in place (its ".in-progress"
// announcement gone): CrashHandler names the frames and writes after the host is let go. Beside
// it, in the same run, the fault with the framework off (the default action alone), and
// `eu-stack -p` (and `eu-stack -s -p`, with source lines) of the same host, idle with the
// framework on, from the tool's start to its end. Each runs on an idle machine and again with
// every core kept busy by this program.
//
// BM_InProcessVsTermination compares, on one host with the capture framework on but no
// CrashHandler (so the library writes the fault report itself, as where tracing is refused) and
// signal handling enabled, the fault from the FIFO's byte to the host's reaping with a SIGTERM
// from the bench to the reaping: both stop every thread and write a report and a minidump
// before the signal takes its course.
//
// BM_CaptureSteps times CrashHandler's steps on a paused host: the stop, the reading of
// registers and stacks, the unwinding and the release while the host waits, and the naming
// after it.
//
// Needs the build's test hosts (ZCR_BUILD_TESTS): build/testhosts/fault_host.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include "crashpad/handler/Capture.h"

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

// The dump folder of host `pid`: the only folder with its name under the dump base.
fs::path dumpFolderOf(pid_t pid) {
  const fs::path base = world().home / "Library/Logs/Zelto/CrashPadDumps";
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(base, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->is_directory() && it->path().filename() == std::to_string(pid)) return it->path();
  }
  return {};
}

// Whether a report lies in the folder and none is in progress.
bool reportFinished(const fs::path& folder) {
  if (folder.empty() || fs::exists(folder / ".in-progress")) return false;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".ips" || entry.path().extension() == ".crash") return true;
  }
  return false;
}

// state.range(0): worker threads; state.range(1): 1 with the capture framework on;
// state.range(2): 1 with every core busy.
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
  const bool framework = state.range(1) != 0;
  std::vector<std::string> commands = hostCommands(framework, state.range(0), "trigger");
  commands.push_back("crash:null");
  double finished = 0;
  for (auto _ : state) {
    const pid_t pid = start(commands);
    if (pid < 0) {
      state.SkipWithError("the host never got ready");
      return;
    }
    const bench::Hog hog(state.range(2) != 0);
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
    if (framework) {
      const fs::path folder = dumpFolderOf(pid);
      const auto deadline = end + std::chrono::seconds(10);
      while (!reportFinished(folder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (!reportFinished(folder)) {
        state.SkipWithError("no finished report");
        return;
      }
      finished += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                            begin)
                      .count();
    }
  }
  if (framework) state.counters["report_ms"] = finished / static_cast<double>(state.iterations());
}

// state.range(0): worker threads of the idle host that eu-stack reads; state.range(1): 1 with
// source lines (-s), as the report has them; state.range(2): 1 with every core busy.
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
  const bench::Hog hog(state.range(2) != 0);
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

// state.range(0): worker threads of the paused host (framework off) that is captured.
void BM_CaptureSteps(benchmark::State& state) {
  if (!world().ready) {
    state.SkipWithError("needs build/testhosts/fault_host and the built framework");
    return;
  }
  const pid_t host = start(hostCommands(false, state.range(0), "pause"));
  if (host < 0) {
    state.SkipWithError("the host never got ready");
    return;
  }
  double stop = 0, read = 0, images = 0, unwind = 0, release = 0, name = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    crashvault::ProcessCapture capture(host, 4096);
    const auto held = std::chrono::steady_clock::now();
    capture.nameFrames();
    const auto end = std::chrono::steady_clock::now();
    if (!capture.capture().attached) {
      state.SkipWithError("the host could not be read");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(held - begin).count());
    stop += capture.times().stop / 1000.0;
    read += capture.times().read / 1000.0;
    images += capture.times().images / 1000.0;
    unwind += capture.times().unwind / 1000.0;
    release += capture.times().release / 1000.0;
    name += std::chrono::duration<double, std::milli>(end - held).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stop_ms"] = stop / n;
  state.counters["read_ms"] = read / n;
  state.counters["images_ms"] = images / n;
  state.counters["unwind_ms"] = unwind / n;
  state.counters["release_ms"] = release / n;
  state.counters["name_ms"] = name / n;
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
}

// The host without CrashHandler: the library writes its fault reports itself.
const bench::BenchApp& inProcessWorld() {
  static const bench::BenchApp app("fault_host");
  static const bool withoutHandler = [] {
    std::error_code ignored;
    return fs::remove(app.root /
                          "Bench.app/Contents/Frameworks/ZeltoCrashReporter.framework/"
                          "Versions/A/CrashHandler",
                      ignored);
  }();
  (void)withoutHandler;
  return app;
}

// state.range(0): worker threads; state.range(1): 1 for the fault, 0 for SIGTERM;
// state.range(2): 1 with every core busy.
void BM_InProcessVsTermination(benchmark::State& state) {
  const bench::BenchApp& app = inProcessWorld();
  if (!app.ready) {
    state.SkipWithError("needs build/testhosts/fault_host and the built framework");
    return;
  }
  const bool fault = state.range(1) != 0;
  const fs::path trigger = app.work / "trigger";
  std::error_code ignored;
  fs::remove(trigger, ignored);
  if (fault && mkfifo(trigger.c_str(), 0600) != 0) {
    state.SkipWithError("cannot make the trigger FIFO");
    return;
  }
  std::vector<std::string> commands{"init", "enable", "threads:" + std::to_string(state.range(0)),
                                    "settle", "ready"};
  if (fault) {
    commands.insert(commands.end(), {"trigger", "crash:null"});
  } else {
    commands.push_back("pause");
  }
  for (auto _ : state) {
    const pid_t pid = app.spawnReady(commands, "Library/Logs");
    if (pid < 0) {
      state.SkipWithError("the host never got ready");
      return;
    }
    const bench::Hog hog(state.range(2) != 0);
    const int fd = fault ? open(trigger.c_str(), O_WRONLY) : -1;
    const auto begin = std::chrono::steady_clock::now();
    const bool sent = fault ? fd >= 0 && write(fd, "x", 1) == 1 : kill(pid, SIGTERM) == 0;
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    if (fd >= 0) close(fd);
    if (!sent || !WIFSIGNALED(status) || WTERMSIG(status) != (fault ? SIGSEGV : SIGTERM)) {
      state.SkipWithError("the host did not end by its signal");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}

BENCHMARK(BM_InProcessVsTermination)
    ->ArgNames({"threads", "fault", "busy"})
    ->ArgsProduct({{8, 64, 256}, {1, 0}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

BENCHMARK(BM_FaultToReaped)
    ->ArgNames({"threads", "framework", "busy"})
    ->ArgsProduct({{8, 64, 256}, {1, 0}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

BENCHMARK(BM_EuStack)
    ->ArgNames({"threads", "lines", "busy"})
    ->ArgsProduct({{8, 64, 256}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK(BM_CaptureSteps)
    ->ArgNames({"threads"})
    ->Args({8})
    ->Args({64})
    ->Args({256})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
