// The crash report record and the line appender every header and heading line goes through.
#pragma once

#include <cstdint>
#include <string>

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

// Writes the report for the signal and threads recorded in signal_report.
void ZeltoCrashReportGenerateSignalReport();

// The host-name part of a report's file name: blanks become "-", apostrophes go, and a "/"
// (which would make the name a path) becomes "-".
std::string reportHostName(const std::string& localizedName);
