// One minidump written of a process held with ptrace, as CrashHandler writes it: 8, 64 and 256
// threads parked 30 frames deep, one of them at its fault. Each iteration writes the whole file
// again (the threads stay held); the counter "bytes" is the file's size.
//
// Needs the build's tests (ZCR_BUILD_TESTS): build/tests/minidump_target.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/MinidumpTarget.h"

namespace {

void BM_WriteMinidump(benchmark::State& state) {
  zcrtest::MinidumpTarget target(ZCR_MINIDUMP_TARGET, static_cast<int>(state.range(0)), 0, {}, 30);
  target.stop(true);
  char path[] = "/tmp/minidump-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no file");
    return;
  }
  const minidump::ProcessInput input = target.input();
  std::vector<uint8_t> scratch(minidump::scratchSize(input.threadCount, input.moduleCount));
  for (auto _ : state) {
    if (ftruncate(fd, 0) != 0 ||
        !minidump::writeMinidump(fd, input, scratch.data(), scratch.size())) {
      state.SkipWithError("not written");
      break;
    }
  }
  state.counters["threads"] = static_cast<double>(input.threadCount);
  state.counters["bytes"] = static_cast<double>(lseek(fd, 0, SEEK_END));
  close(fd);
  unlink(path);
}
BENCHMARK(BM_WriteMinidump)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
