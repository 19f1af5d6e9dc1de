// What indexing a large program's symbol table costs: this program carries half a million
// functions of its own (ManySymbols.S). Each run prepares the tables in a fresh child process and
// reports the time, the resident memory it added (the code that runs for the first time among
// it), that memory per indexed symbol, and the index's own size per indexed symbol and per
// symbol of the tables read. The aim, as an ordinary user: within 12 bytes per symbol, with nothing of
// the tables themselves left resident until a report reads its names.
//
//   setpriv --reuid=65534 --regid=65534 --clear-groups build/bench/symbol_index_bench
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "platform/Symbols.h"
#include "platform/SymbolsTesting.h"

namespace {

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
  size_t symbols = 0;
  size_t tableSymbols = 0;
  size_t indexBytes = 0;
};

Cost indexInChild() {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    const long before = residentKiB();
    const auto start = std::chrono::steady_clock::now();
    platform::prepareSymbols();
    const auto end = std::chrono::steady_clock::now();
    Cost cost;
    cost.seconds = std::chrono::duration<double>(end - start).count();
    cost.kib = residentKiB() - before;
    const auto figures = platform::symbolIndexFigures();
    cost.symbols = figures.symbols;
    cost.tableSymbols = figures.tableSymbols;
    cost.indexBytes = figures.indexBytes;
    (void)!write(pipeEnds[1], &cost, sizeof cost);
    _exit(0);
  }
  close(pipeEnds[1]);
  Cost cost;
  if (child < 0 || read(pipeEnds[0], &cost, sizeof cost) != sizeof cost) cost = {};
  close(pipeEnds[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  return cost;
}

void BM_IndexHalfAMillionSymbols(benchmark::State& state) {
  Cost last;
  for (auto _ : state) {
    last = indexInChild();
    if (last.seconds < 0 || last.symbols == 0) {
      state.SkipWithError("the child could not index its tables");
      return;
    }
    state.SetIterationTime(last.seconds);
  }
  state.counters["symbols"] = static_cast<double>(last.symbols);
  state.counters["resident_KiB"] = static_cast<double>(last.kib);
  state.counters["resident_B_per_symbol"] =
      static_cast<double>(last.kib) * 1024 / static_cast<double>(last.symbols);
  state.counters["index_B_per_symbol"] =
      static_cast<double>(last.indexBytes) / static_cast<double>(last.symbols);
  state.counters["index_B_per_table_symbol"] =
      static_cast<double>(last.indexBytes) / static_cast<double>(last.tableSymbols);
}
BENCHMARK(BM_IndexHalfAMillionSymbols)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
