// What loading the library costs a host before it calls anything: the time dlopen takes and the
// resident memory it adds, each in a fresh child process (so nothing is loaded already), median
// of the runs. The aim, measured as an ordinary user: within 2 ms and 2 MB.
//
//   setpriv --reuid=65534 --regid=65534 --clear-groups build/bench/load_bench
#include <dlfcn.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/InChild.h"

namespace {

const std::string kLibrary =
    std::string(ZCR_BENCH_FRAMEWORK_DIR) + "/Versions/A/ZeltoCrashReporter";

struct Cost {
  double seconds = -1;
  long kib = -1;
};

// Loads the library in a child of its own; what it cost there.
Cost loadInChild() {
  return bench::inChild<Cost>([] {
    const long before = bench::residentKiB();
    const auto start = std::chrono::steady_clock::now();
    void* handle = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto end = std::chrono::steady_clock::now();
    Cost cost;
    if (handle != nullptr) {
      cost.seconds = std::chrono::duration<double>(end - start).count();
      cost.kib = bench::residentKiB() - before;
    }
    return cost;
  });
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
