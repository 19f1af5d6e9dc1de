// Placeholder until the report writer is built.
#include "CrashReport.h"

cr_signal_report_info signal_report;

void ZeltoCrashReporterAddDataToCrashLog(const Text&, const Text&) {}
void ZeltoCrashReportGenerateSignalReport() {}
