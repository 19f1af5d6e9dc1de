// What the library costs a host that only sets it up, beside the floors it is held against, each
// pair of runs interleaved and the figures reported as medians (counters):
//  - BM_ResidentAfterEnable: resident memory (VmRSS) and shared objects mapped once
//    ZeltoCrashReporterInitialize and ZeltoCrashReporterEnableSignalHandling have returned and
//    the preference fetch has ended, against a C program without the library.
//  - BM_EnableRightAfterInitialize: the enable call made right after the initialisation, against
//    the same call a second later.
//  - BM_ThreadStartAndEnd: a thread started and joined through the library's pthread_create and
//    through the C library's, one at a time and 1,000 ending together, with the capture framework
//    on (state.range(0) = 1: every thread gets an alternate signal stack) or off; and the malloc
//    arenas the process has afterwards.
// The preference server is a closed loopback port (bench/BenchApp.h). Run as an ordinary user:
//   setpriv --reuid=65534 --regid=65534 --clear-groups build/bench/cost_bench
// Needs the build's test hosts (ZCR_BUILD_TESTS): build/testhosts/cost_host and c_host.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchApp.h"

namespace fs = std::filesystem;

namespace {

const bench::BenchApp& world() {
  static const bench::BenchApp app("cost_host");
  return app;
}

// VmRSS of a process in KiB.
double residentKiB(pid_t pid) {
  std::istringstream status(bench::readAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  }
  return -1;
}

// The distinct files ending in ".so" or holding ".so." that a process maps.
double sharedObjects(pid_t pid) {
  std::istringstream maps(bench::readAll("/proc/" + std::to_string(pid) + "/maps"));
  std::set<std::string> objects;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.ends_with(".so") || name.find(".so.") != std::string::npos ||
        name == "ZeltoCrashReporter" || name == "CrashvaultClient")
      objects.insert(path);
  }
  return static_cast<double>(objects.size());
}

void end(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The C floor: started in the working folder, ready once it has written "ready".
pid_t startFloor() {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                           "testhosts" / "c_host";
  std::error_code ignored;
  fs::remove(world().work / "ready", ignored);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, world().work.c_str());
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !fs::exists(world().work / "ready");) {
    if (std::chrono::steady_clock::now() > deadline) {
      end(pid);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pid;
}

// Runs the host to its end; what it printed.
std::string run(const std::vector<std::string>& commands) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = world().spawn(commands, out[1], out[0]);
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while (pid >= 0 && (got = read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  if (pid >= 0) waitpid(pid, nullptr, 0);
  return text;
}

// Field `n` (from 1) of the line starting with `key` + ":", as a number; negative when absent.
double figure(const std::string& output, const std::string& key, int n = 1) {
  const auto at = output.find(key + ":");
  if (at == std::string::npos) return -1;
  const char* p = output.c_str() + at + key.size() + 1;
  for (int i = 1; i < n; ++i) {
    p = std::strchr(p, ':');
    if (p == nullptr) return -1;
    ++p;
  }
  return std::atof(p);
}

void BM_ResidentAfterEnable(benchmark::State& state) {
  if (!world().ready) {
    state.SkipWithError("needs build/testhosts/cost_host and the built framework");
    return;
  }
  std::vector<double> host, floor, hostObjects, floorObjects;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    // The fetch against the closed port has ended well within the sleep.
    const pid_t pid =
        world().spawnReady({"init:0", "enable", "sleep:500", "ready", "pause"}, "Library/Logs");
    const pid_t floorPid = startFloor();
    if (pid < 0 || floorPid < 0) {
      if (pid >= 0) end(pid);
      if (floorPid >= 0) end(floorPid);
      state.SkipWithError("a host never got ready");
      return;
    }
    // With ZCR_BENCH_SMAPS=<folder>, each host's mappings are kept there for a look at where
    // its pages go.
    if (const char* keep = std::getenv("ZCR_BENCH_SMAPS")) {
      std::ofstream(fs::path(keep) / ("host-" + std::to_string(host.size()) + ".smaps"))
          << bench::readAll("/proc/" + std::to_string(pid) + "/smaps");
    }
    host.push_back(residentKiB(pid));
    hostObjects.push_back(sharedObjects(pid));
    floor.push_back(residentKiB(floorPid));
    floorObjects.push_back(sharedObjects(floorPid));
    end(pid);
    end(floorPid);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  state.counters["host_MB"] = bench::median(host) / 1024;
  state.counters["floor_MB"] = bench::median(floor) / 1024;
  state.counters["over_floor_MB"] = (bench::median(host) - bench::median(floor)) / 1024;
  state.counters["host_objects"] = bench::median(hostObjects);
  state.counters["floor_objects"] = bench::median(floorObjects);
}

void BM_EnableRightAfterInitialize(benchmark::State& state) {
  if (!world().ready) {
    state.SkipWithError("needs build/testhosts/cost_host and the built framework");
    return;
  }
  std::vector<double> early, late;
  for (auto _ : state) {
    const double right = figure(run({"init:0", "enable"}), "enable_ns");
    const double later = figure(run({"init:0", "sleep:1000", "enable"}), "enable_ns");
    if (right < 0 || later < 0) {
      state.SkipWithError("the host printed no time");
      return;
    }
    early.push_back(right);
    late.push_back(later);
    state.SetIterationTime(right / 1e9);
  }
  state.counters["right_after_ms"] = bench::median(early) / 1e6;
  state.counters["second_later_ms"] = bench::median(late) / 1e6;
  state.counters["ratio"] = bench::median(early) / bench::median(late);
}

void BM_ThreadStartAndEnd(benchmark::State& state) {
  if (!world().ready) {
    state.SkipWithError("needs build/testhosts/cost_host and the built framework");
    return;
  }
  const std::string crashpad = std::to_string(state.range(0));
  std::vector<double> ours, libc, oursTogether, libcTogether, arenas;
  for (auto _ : state) {
    const std::string output =
        run({"init:" + crashpad, "threads:1000", "together:1000", "arenas"});
    const double a = figure(output, "start_end_ns", 1), b = figure(output, "start_end_ns", 2);
    const double c = figure(output, "together_ns", 1), d = figure(output, "together_ns", 2);
    if (a < 0 || b <= 0 || c < 0 || d <= 0) {
      state.SkipWithError("the host printed no figures");
      return;
    }
    ours.push_back(a);
    libc.push_back(b);
    oursTogether.push_back(c);
    libcTogether.push_back(d);
    arenas.push_back(figure(output, "arenas"));
    state.SetIterationTime(a / 1e9);
  }
  state.counters["start_end_us"] = bench::median(ours) / 1e3;
  state.counters["libc_start_end_us"] = bench::median(libc) / 1e3;
  state.counters["ratio"] = bench::median(ours) / bench::median(libc);
  state.counters["together_us"] = bench::median(oursTogether) / 1e3;
  state.counters["libc_together_us"] = bench::median(libcTogether) / 1e3;
  state.counters["together_ratio"] = bench::median(oursTogether) / bench::median(libcTogether);
  state.counters["arenas"] = bench::median(arenas);
}

BENCHMARK(BM_ResidentAfterEnable)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_EnableRightAfterInitialize)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);
BENCHMARK(BM_ThreadStartAndEnd)
    ->ArgNames({"crashpad"})
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
