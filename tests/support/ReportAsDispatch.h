// Writes a report the way the signal dispatch does, for tests and benchmarks.
#pragma once

#include <cstdint>

// How long each part took, in seconds.
struct DispatchTimes {
  double prepare = 0;  // the report's preparation, before any thread stops
  double stop = 0;     // stopping every other thread, each recording its stack
  double write = 0;    // writing the report while they are stopped
  double resume = 0;   // letting them run again
};

// Records `signal` and `crashedThread` as the enabling thread, prepares the report, stops every
// other thread with the dispatch's own routine (the calling thread stands for the dispatch
// thread), writes the report and resumes them all. The caller must not be `crashedThread`.
void ZeltoCrashReportGenerateAsDispatch(uint32_t crashedThread, uint64_t signal,
                                        DispatchTimes* times = nullptr);
