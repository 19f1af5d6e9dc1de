#include "support/ReportAsDispatch.h"

#include "ZeltoCrashReporterFramework/CrashReport.h"
#include "ZeltoCrashReporterFramework/SignalHandling.h"

void ZeltoCrashReportGenerateAsDispatch(uint32_t crashedThread, uint64_t signal) {
  signal_report.signal_number = signal;
  signal_report.crashed_thread = crashedThread;
  prepareToStopAllThreads();
  stopAllOtherThreads(crashedThread);
  ZeltoCrashReportGenerateSignalReport();
  resumeAllThreads();
}
