// The crash report record and the line appender every header and heading line goes through.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "utilities/source/Text.h"

struct cr_signal_report_info {
  Text report_date;
  Text host_name;
  Text session_line;
  Text session_file_path;
  Text hang_test_path;
  Text process;
  Text path;
  Text version;
  Text parent_process;
  Text os_version;
  Text signal_name;
  uint64_t signal_number = 0;
  uint32_t thread_count = 0;
  uint32_t crashed_thread = 0;   // kernel thread id of the enabling thread
  Text report_path;
  uint32_t* thread_list = nullptr;  // owned by the dispatch's enumeration
  uint32_t handler_thread = 0;   // kernel thread id of the dispatch thread
  uint32_t handler_thread_index = 0;
  Text launch_time;
};

extern cr_signal_report_info signal_report;

void ZeltoCrashReporterAddDataToCrashLog(const Text& key, const Text& value);

// Writes the report for the signal and threads recorded in signal_report: the preparation, then
// the writing.
void ZeltoCrashReportGenerateSignalReport();
// The report in two parts for the signal dispatch. The preparation runs before the first
// suspension and gathers everything that needs the allocator, the loader or a lock: the process
// facts and header values, the file's names, the session id, the preference list's hang test,
// the report folder, the image list and the symbols. The writing runs while every other thread
// is stopped, after the pre-handler; it reads again only what the pre-handler may change.
void ZeltoCrashReportPrepareSignalReport();
// Context: threads stopped.
void ZeltoCrashReportWriteSignalReport();

// The report file for the thread sections. Outside the writing above each addition goes to the
// file at once; during it, additions are kept and go out in few writes.
// Context: threads stopped. Whether the report file exists.
bool reportFileExists();
// Context: threads stopped. A line through the appender's rules.
void addReportLine(std::string_view key, std::string_view value);
// Context: threads stopped. Text added as it is; false when it could not be written.
bool addToReport(std::initializer_list<std::string_view> pieces);
// Context: threads stopped. A section begins and ends: outside the writing above, the section is
// kept and written at its end.
void beginReportSection();
void endReportSection();

// The host-name part of a report's file name: blanks become "-", apostrophes go, and a "/"
// (which would make the name a path) becomes "-".
std::string reportHostName(const std::string& localizedName);
