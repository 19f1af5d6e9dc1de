/*
 * Carries out the stages of a signal report one after another on the calling thread and times each
 * against a monotonic clock, so a change of the system time cannot distort the figures.
 */
#include "tests/support/ReportAsDispatch.h"

#include <chrono>

#include "ZeltoCrashReporterFramework/CrashReport.h"
#include "ZeltoCrashReporterFramework/SignalHandling.h"

void ZeltoCrashReportGenerateAsDispatch(uint32_t crashedThread, uint64_t signal,
                                        DispatchTimes* times) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  // The preparation and writing calls below take no arguments, so the signal and thread go in
  // through this shared record first.
  signal_report.signal_number = signal;
  signal_report.crashed_thread = crashedThread;
  const auto start = Clock::now();
  ZeltoCrashReportPrepareSignalReport();
  prepareCrashPath();
  const auto prepared = Clock::now();
  stopAllOtherThreads(crashedThread);
  const auto stopped = Clock::now();
  ZeltoCrashReportWriteSignalReport();
  const auto written = Clock::now();
  resumeAllThreads();
  const auto resumed = Clock::now();
  if (times != nullptr) {
    *times = DispatchTimes{seconds(start, prepared), seconds(prepared, stopped),
                           seconds(stopped, written), seconds(written, resumed)};
  }
}
