// What indexing a large program's symbol table costs: this program carries half a million
// functions of its own (ManySymbols.S). Each run prepares the tables in a fresh child process and
// reports the time, the resident memory it added (the code that runs for the first time among
// it), that memory per indexed symbol, and the index's own size per indexed symbol and per
// symbol of the tables read. The aim, as an ordinary user: within 12 bytes per symbol, with
// nothing of the tables themselves left resident until a report reads its names.
//
//   setpriv --reuid=65534 --regid=65534 --clear-groups build/bench/symbol_index_bench
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/InChild.h"
#include "platform/images/Symbols.h"
#include "platform/images/SymbolsTesting.h"

namespace {

struct Cost {
  double seconds = -1;
  long kib = -1;
  size_t symbols = 0;
  size_t tableSymbols = 0;
  size_t indexBytes = 0;
};

Cost indexInChild() {
  return bench::inChild<Cost>([] {
    const long before = bench::residentKiB();
    const auto start = std::chrono::steady_clock::now();
    platform::prepareSymbols();
    const auto end = std::chrono::steady_clock::now();
    Cost cost;
    cost.seconds = std::chrono::duration<double>(end - start).count();
    cost.kib = bench::residentKiB() - before;
    const auto figures = platform::symbolIndexFigures();
    cost.symbols = figures.symbols;
    cost.tableSymbols = figures.tableSymbols;
    cost.indexBytes = figures.indexBytes;
    return cost;
  });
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
