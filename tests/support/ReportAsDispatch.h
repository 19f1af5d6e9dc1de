// Writes a report the way the signal dispatch does, for tests and benchmarks.
#pragma once

#include <cstdint>

// Records `signal` and `crashedThread` as the enabling thread, prepares the report, stops
// every other thread with the dispatch's own routine (the calling thread stands for the dispatch
// thread), writes the report and resumes them all. The caller must not be `crashedThread`.
void ZeltoCrashReportGenerateAsDispatch(uint32_t crashedThread, uint64_t signal);
