// The report generator: the report file's name, its header, the thread sections and the image
// list.
#pragma once

#include <cstdint>

#include "ZeltoCrashReporterFramework/ReportRecord.h"
#include "utilities/source/Text.h"

// Writes the report for the signal and threads recorded in signal_report: the preparation, then
// the writing.
void ZeltoCrashReportGenerateSignalReport();
// The report in two parts for the signal dispatch. The preparation runs before the first
// suspension and gathers everything that needs the allocator, the loader or a lock: the process
// facts and header values, the file's names, the session id, the preference list's hang test,
// the report folder, the image list and the symbols. The writing runs while every other thread
// is stopped, after the pre-handler; it reads again only what the pre-handler may change.
void ZeltoCrashReportPrepareSignalReport();
// The image list and the image record of the preparation, gathered again only when an image has
// been loaded or unloaded since they were last: the dispatch thread gathers them as it starts, so
// a report spends the time only on what changed.
void ZeltoCrashReportPrepareImages();
// Whether what the last preparation gathered from outside the process still holds: the loaded
// images, the parent, the preference list, the session folders, the report folder and the span
// of the cached zone offset are as they were. Only stat and reads of memory.
// Context: signal handler.
bool ZeltoCrashReportPreparationIsCurrent();
// The values of the signal's moment, from signal_report.signal_number and publisher_process,
// into room the preparation made: the signal's name, the sender's name, the report's day. The
// preparation ends with it; a report prepared before its signal calls it again at the signal.
// Context: threads stopped.
void ZeltoCrashReportSetSignalMoment();
// Context: threads stopped.
void ZeltoCrashReportWriteSignalReport();
