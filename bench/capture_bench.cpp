// Costs of the pieces a report pays per thread and per image: one thread's stack capture
// (resume, signal, answer), suspend and resume, frame text with demangling lookups, and the
// image list.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "ZeltoCrashReporterFramework/Callstack.h"
#include "ZeltoCrashReporterFramework/Image.h"
#include "platform/Stack.h"
#include "platform/Symbols.h"
#include "platform/Threads.h"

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
  platform::prepareThreadControl();
  Spinner spinner;
  for (auto _ : state) {
    platform::suspendThread(spinner.id);
    platform::resumeThread(spinner.id);
  }
}
BENCHMARK(BM_SuspendResume);

void BM_CaptureSuspendedThread(benchmark::State& state) {
  platform::prepareThreadControl();
  platform::prepareStackCapture();
  handlerThread = handlerPort = platform::currentThreadId();
  Spinner spinner;
  platform::suspendThread(spinner.id);
  static void* frames[kCallstackCapacity];
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeltoCrashreporterGetCallstack(spinner.id, frames, static_cast<int>(spinner.id.load())));
  }
  platform::resumeThread(spinner.id);
}
BENCHMARK(BM_CaptureSuspendedThread);

void BM_FrameText(benchmark::State& state) {
  void* frames[64];
  int count = platform::captureStack(frames, 64);
  char line[4096];
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      platform::formatFrame(line, sizeof line, i, frames[i]);
      benchmark::DoNotOptimize(platform::symbolName(frames[i]));
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_FrameText);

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
