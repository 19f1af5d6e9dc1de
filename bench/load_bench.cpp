// What loading the library costs a host before it calls anything: the time dlopen takes and the
// resident memory it adds, each in a fresh child process (so nothing is loaded already), median
// of the runs. The aim, measured as an ordinary user: within 2 ms and 2 MB.
//
//   setpriv --reuid=65534 --regid=65534 --clear-groups build/bench/load_bench
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kLibrary =
    std::string(ZCR_BENCH_FRAMEWORK_DIR) + "/Versions/A/ZeltoCrashReporter";

// The process's resident size in KiB, from /proc/self/statm.
long residentKiB() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

struct Cost {
  double seconds = -1;
  long kib = -1;
};

// Loads the library in a child of its own; what it cost there.
Cost loadInChild() {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    const long before = residentKiB();
    const auto start = std::chrono::steady_clock::now();
    void* handle = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto end = std::chrono::steady_clock::now();
    Cost cost;
    if (handle != nullptr) {
      cost.seconds = std::chrono::duration<double>(end - start).count();
      cost.kib = residentKiB() - before;
    }
    (void)!write(pipeEnds[1], &cost, sizeof cost);
    _exit(0);
  }
  close(pipeEnds[1]);
  Cost cost;
  if (child < 0 || read(pipeEnds[0], &cost, sizeof cost) != sizeof cost) cost = {};
  close(pipeEnds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return cost;
}

void BM_LoadLibrary(benchmark::State& state) {
  long kib = 0;
  for (auto _ : state) {
    const Cost cost = loadInChild();
    if (cost.seconds < 0) {
      state.SkipWithError(("cannot load " + kLibrary).c_str());
      return;
    }
    state.SetIterationTime(cost.seconds);
    kib = std::max(kib, cost.kib);
  }
  state.counters["resident_KiB"] = static_cast<double>(kib);
}

BENCHMARK(BM_LoadLibrary)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->ComputeStatistics("median", [](const std::vector<double>& v) {
      std::vector<double> sorted(v);
      std::sort(sorted.begin(), sorted.end());
      return sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    });

}  // namespace

BENCHMARK_MAIN();
