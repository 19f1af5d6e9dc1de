// Costs of the pieces a report pays per thread and per image: one thread's stack capture
// (resume, signal, answer), suspend and resume, making the symbol tables ready (with the separate
// debug files where installed, and with none), frame text with demangling lookups from the
// prepared tables (first lookup of an address, and again from the cache) and before them, and the
// image list.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ZeltoCrashReporterFramework/Callstack.h"
#include "ZeltoCrashReporterFramework/Headers/ZeltoCrashReporter.h"
#include "ZeltoCrashReporterFramework/Image.h"
#include "platform/images/Symbols.h"
#include "platform/images/SymbolsTesting.h"
#include "platform/threads/Stack.h"
#include "platform/threads/Threads.h"
#include "tests/support/LoadedSegments.h"

namespace {

struct Spinner {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> id{0};
  std::thread thread{[this] {
    id = platform::currentThreadId();
    while (!stop.load(std::memory_order_relaxed)) {
    }
  }};
  Spinner() {
    while (id == 0) std::this_thread::yield();
  }
  ~Spinner() {
    stop = true;
    thread.join();
  }
};

void BM_SuspendResume(benchmark::State& state) {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  Spinner spinner;
  for (auto _ : state) {
    platform::suspendThread(spinner.id);
    platform::resumeThread(spinner.id);
  }
}
BENCHMARK(BM_SuspendResume);

void BM_CaptureSuspendedThread(benchmark::State& state) {
  platform::prepareThreadControl(ZCR_THREAD_SUSPEND_SIGNAL);
  platform::prepareStackCapture();
  dispatchThread = platform::currentThreadId();
  Spinner spinner;
  platform::suspendThread(spinner.id);
  static void* frames[kCallstackCapacity];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zeltoCrashreporterGetCallstack(spinner.id, frames, static_cast<int>(spinner.id.load())));
  }
  platform::resumeThread(spinner.id);
}
BENCHMARK(BM_CaptureSuspendedThread);

// Loads the build's framework library with what it links (libuuid, the C++ runtime), as a host
// that embeds the framework has it; false when it is missing.
bool loadFramework() {
  static const bool loaded = [] {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return false;
    std::string build(self, static_cast<size_t>(length));
    build = build.substr(0, build.rfind('/'));
    build = build.substr(0, build.rfind('/'));
    return dlopen((build + "/ZeltoCrashReporter.framework/Versions/A/ZeltoCrashReporter").c_str(),
                  RTLD_NOW | RTLD_LOCAL) != nullptr;
  }();
  return loaded;
}

// Making every loaded image's symbol table ready from nothing, as the first prepare does, with
// the separate debug files of /usr/lib/debug (first arg 1) or none (0), in this program alone
// (second arg 0) or with the framework library loaded (1). Counters: images, symbols indexed,
// images named from a debug file.
void BM_PrepareSymbols(benchmark::State& state) {
  static const std::string kNoDebugFiles = [] {
    char folder[] = "/tmp/zcr-no-debug-XXXXXX";
    return std::string(mkdtemp(folder) != nullptr ? folder : "/nonexistent");
  }();
  if (state.range(1) != 0 && !loadFramework()) {
    state.SkipWithError("needs the built framework");
    return;
  }
  const char* root = state.range(0) != 0 ? "/usr/lib/debug" : kNoDebugFiles.c_str();
  for (auto _ : state) {
    state.PauseTiming();
    platform::setDebugFileRootForTesting(root);  // forgets what was prepared
    state.ResumeTiming();
    platform::prepareSymbols();
  }
  const platform::SymbolIndexFigures figures = platform::symbolIndexFigures();
  state.counters["images"] = static_cast<double>(figures.images);
  state.counters["symbols"] = static_cast<double>(figures.symbols);
  state.counters["debugFiles"] = static_cast<double>(figures.debugFiles);
  platform::setDebugFileRootForTesting("/usr/lib/debug");
}
BENCHMARK(BM_PrepareSymbols)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

// A later report's prepare when no image came or went.
void BM_PrepareSymbolsAgain(benchmark::State& state) {
  platform::prepareSymbols();
  for (auto _ : state) platform::prepareSymbols();
}
BENCHMARK(BM_PrepareSymbolsAgain)->Unit(benchmark::kMicrosecond);

// Return addresses of a report: this thread's stack and addresses spread over every image's code.
std::vector<const void*> reportAddresses() {
  std::vector<const void*> addresses(64);
  addresses.resize(
      static_cast<size_t>(platform::captureStack(const_cast<void**>(addresses.data()), 64)));
  for (const char* address : zcrtest::addressesInLoadedSegments(65536, true))
    addresses.push_back(address);
  return addresses;
}

// One frame line and its symbol name (the writer asks both) per address; arg 0: before the tables
// are prepared, 1: first lookup of each address after prepareSymbols, 2: again, from the cache.
void BM_FrameText(benchmark::State& state) {
  const std::vector<const void*> addresses = reportAddresses();
  char line[4096];
  const int64_t mode = state.range(0);
  if (mode == 0)
    platform::setDebugFileRootForTesting("/usr/lib/debug");  // forgets what was prepared
  if (mode != 0) platform::prepareSymbols();
  for (auto _ : state) {
    if (mode == 1) {
      state.PauseTiming();
      platform::prepareSymbols();  // empties the cache
      state.ResumeTiming();
    }
    int number = 0;
    for (const void* address : addresses) {
      platform::formatFrame(line, sizeof line, number++, address);
      benchmark::DoNotOptimize(platform::symbolName(address));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(addresses.size()));
}
BENCHMARK(BM_FrameText)->Arg(0)->Arg(1)->Arg(2);

// Demangling one name of the C++ library: arg 0 afresh each time, 1 from the cache that
// prepareSymbols empties.
void BM_Demangle(benchmark::State& state) {
  char out[4096];
  if (state.range(0) == 0) {
    platform::setDebugFileRootForTesting("/usr/lib/debug");
  } else {
    platform::prepareSymbols();
  }
  const char* name =
      "_ZNSt6vectorISt4pairIiSsESaIS1_EE17_M_realloc_insertIJS1_EEEvN9__gnu_cxx17__normal_"
      "iteratorIPS1_S3_EEDpOT_";
  for (auto _ : state) benchmark::DoNotOptimize(platform::demangle(name, out, sizeof out));
}
BENCHMARK(BM_Demangle)->Arg(0)->Arg(1);

void BM_ImageList(benchmark::State& state) {
  for (auto _ : state) {
    auto images = gatherImages(platform::loadedImages(), lookUpImageBundleValue);
    orderImages(images);
    benchmark::DoNotOptimize(images);
  }
}
BENCHMARK(BM_ImageList);

}  // namespace

BENCHMARK_MAIN();
