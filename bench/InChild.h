// What a step costs in a fresh child process: the child runs the step and hands its figures back
// through a pipe, so each run starts with nothing loaded or prepared. For the benchmarks that
// measure first-time costs (loading the library, indexing the symbol tables).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <type_traits>

namespace bench {

// The process's resident size in KiB, from /proc/self/statm.
inline long residentKiB() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Runs `step` in a child of its own and returns the figures it gives back there; a
// default-made Figures when the child could not be run or gave nothing back.
template <typename Figures, typename Step>
Figures inChild(Step step) {
  static_assert(std::is_trivially_copyable_v<Figures>);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    const Figures figures = step();
    (void)!write(pipeEnds[1], &figures, sizeof figures);
    _exit(0);
  }
  close(pipeEnds[1]);
  Figures figures;
  if (child < 0 || read(pipeEnds[0], &figures, sizeof figures) != sizeof figures) figures = {};
  close(pipeEnds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return figures;
}

}  // namespace bench
