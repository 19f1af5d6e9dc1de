// A log statement while logging is off, beside the one system call it may cost at most: a stat of
// the marker path. Run in a home folder without the marker (the library's load-time setup has
// chosen the logger before main runs, so HOME is set by whoever starts the benchmark).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "logging/CRLogger.h"

namespace {

std::string markerPath() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/Library/Logs/Zelto/CrDebugLogs/generatecrlogornot.txt";
}

void BM_StatOfMarkerPath(benchmark::State& state) {
  const std::string path = markerPath();
  for (auto _ : state) {
    struct stat st {};
    benchmark::DoNotOptimize(stat(path.c_str(), &st));
  }
}
BENCHMARK(BM_StatOfMarkerPath);

void BM_LogStatementWhileOff(benchmark::State& state) {
  if (CRLogger::Logger::IsLogging("CRClient")) {
    state.SkipWithError("logging is on: remove the marker file");
    return;
  }
  int signal = 15;
  for (auto _ : state) {
    CR_LOG_INFO("Signal " + std::to_string(signal) + " is received");
    benchmark::DoNotOptimize(signal);
  }
}
BENCHMARK(BM_LogStatementWhileOff);

void BM_FixedStatementWhileOff(benchmark::State& state) {
  int signal = 15;
  for (auto _ : state) {
    CR_LOG_INFO_FIXED("Signal ", signal, " is received");
    benchmark::DoNotOptimize(signal);
  }
}
BENCHMARK(BM_FixedStatementWhileOff);

}  // namespace

BENCHMARK_MAIN();
