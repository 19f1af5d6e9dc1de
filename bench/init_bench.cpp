// The cost of the initialisation as a host sees it, and of one setter's daemon relaunch. Each
// iteration runs the test host inside an app bundle that embeds a copy of the built framework,
// with a home folder of its own; the host times the call itself (from call to return). The
// preference server points at a closed loopback port, so the background fetch stays local.
//
// The floor the initialisation is held against is what it cannot do without: one spawn of a
// program (/bin/true here, the daemon there) and six small atomic rewrites of a file, measured
// in this process in the same run; BM_InitializeOverFloor times both side by side, one after
// the other in each iteration, and reports their ratio.
//
// Needs the build's test hosts (ZCR_BUILD_TESTS): build/testhosts/init_host.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchApp.h"
#include "platform/process/Process.h"
#include "platform/storage/Files.h"

namespace fs = std::filesystem;

namespace {

// The initialising host in its own bundle and home.
struct World : bench::BenchApp {
  World() : BenchApp("init_host") {}

  // Runs the host to its end; its standard output, and the wall time it took.
  std::string run(const std::vector<std::string>& commands, double& seconds) const {
    int out[2];
    if (pipe(out) != 0) return {};
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = spawn(commands, out[1], out[0]);
    const int spawned = pid < 0 ? -1 : 0;
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while (spawned == 0 && (got = read(out[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    if (spawned == 0) waitpid(pid, nullptr, 0);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return text;
  }
};

const World& world() {
  static World w;
  return w;
}

// The value of the last "time:<ns>" line, in seconds; negative when there is none.
double timed(const std::string& output) {
  const auto at = output.rfind("time:");
  return at == std::string::npos ? -1 : std::atof(output.c_str() + at + 5) / 1e9;
}

void runTimed(benchmark::State& state, const std::vector<std::string>& commands,
              bool wholeProcess) {
  if (!world().ready) {
    state.SkipWithError("needs build/testhosts/init_host and the built framework");
    return;
  }
  for (auto _ : state) {
    double wall = 0;
    const double call = timed(world().run(commands, wall));
    if (call < 0) {
      state.SkipWithError("the host printed no time");
      return;
    }
    state.SetIterationTime(wholeProcess ? wall : call);
  }
}

// One spawn of /bin/true with thirty arguments and six atomic rewrites of a 1 KiB file, in
// seconds; the spawned program is waited for afterwards, outside the time.
double floorSeconds() {
  static const std::string folder = (world().root / "floor").string();
  static const bool made = fs::create_directories(folder) || fs::is_directory(folder);
  static const std::string text(1024, 'x');
  if (!made) return -1;
  const auto begin = std::chrono::steady_clock::now();
  int error = 0;
  const auto task = platform::Task::launch("/bin/true", std::vector<std::string>(30, "arg"), error);
  bool written = true;
  for (int i = 0; i < 6; ++i)
    written = platform::writeFileAtomically(folder + "/list.plist", text) && written;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (task) task->waitUntilExit(std::chrono::seconds(5));
  return task && written ? seconds : -1;
}

void BM_Floor(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = floorSeconds();
    if (seconds < 0) {
      state.SkipWithError("the floor could not be measured");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

// The initialisation (as BM_Initialize) and the floor, alternately. The counters are medians,
// which a loaded machine's stray slow runs move least: "init_ms", "floor_ms", and "over_floor",
// the initialisation's median over the floor's.
void BM_InitializeOverFloor(benchmark::State& state) {
  if (!world().ready) {
    state.SkipWithError("needs build/testhosts/init_host and the built framework");
    return;
  }
  std::vector<double> inits, floors;
  for (auto _ : state) {
    const double floor = floorSeconds();
    double wall = 0;
    const double call = timed(world().run({"time:init:0:1:0"}, wall));
    if (call < 0 || floor < 0) {
      state.SkipWithError("no time for the host or the floor");
      return;
    }
    inits.push_back(call);
    floors.push_back(floor);
    state.SetIterationTime(call);
  }
  const double floor = bench::median(floors);
  if (floor > 0) {
    state.counters["init_ms"] = bench::median(inits) * 1e3;
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["over_floor"] = bench::median(inits) / floor;
  }
}

// ZeltoCrashReporterInitialize from call to return (daemon launched, fetch queued).
void BM_Initialize(benchmark::State& state) { runTimed(state, {"time:init:0:1:0"}, false); }
// SetCRDaemonWaitTime: one slot rewrite, the old daemon asked to end and a new one launched.
void BM_SetterRelaunch(benchmark::State& state) {
  runTimed(state, {"init:0:1:0", "sleep:50", "time:wait:5"}, false);
}
// A whole host process that only initialises: load, initialise, exit.
void BM_HostProcessWithInitialize(benchmark::State& state) {
  runTimed(state, {"time:init:0:1:0"}, true);
}

BENCHMARK(BM_Floor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_Initialize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_InitializeOverFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_SetterRelaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_HostProcessWithInitialize)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
