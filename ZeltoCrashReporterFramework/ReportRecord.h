// The report record that the dispatch and the report writers fill, the line appender every
// header and heading line goes through, and the report file they add to.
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
  uint32_t crashed_thread = 0;  // kernel thread id of the enabling thread
  Text report_path;
  uint32_t* thread_list = nullptr;  // owned by the dispatch's enumeration
  uint32_t handler_thread = 0;      // kernel thread id of the dispatch thread
  uint32_t handler_thread_index = 0;
  Text launch_time;
};

extern cr_signal_report_info signal_report;

// One line of the report: "Key:      value" after a newline into an existing report, the
// report started afresh by the key "Process", or a missing report made holding "Key: value".
// Context: threads stopped.
void ZeltoCrashReporterAddDataToCrashLog(const Text& key, const Text& value);

// The report file for the writers. Outside the writing of a whole report each addition goes to
// the file at once; during it, additions are kept and go out in few writes.

// The writing of a whole report begins.
// Context: threads stopped.
void beginReportWriting();
// It ends: all that is kept goes out.
// Context: threads stopped.
void endReportWriting();
// A new report holding `pieces` in place of whatever is at report_path; false when it cannot be
// made.
// Context: threads stopped.
bool startReportAfresh(std::initializer_list<std::string_view> pieces);
// Whether the report file exists.
// Context: threads stopped.
bool reportFileExists();
// A line through the appender's rules, for text keys and values.
// Context: threads stopped.
void addReportLine(std::string_view key, std::string_view value);
// Text added as it is; false when it could not be written.
// Context: threads stopped.
bool addToReport(std::initializer_list<std::string_view> pieces);
// A thread's section begins: outside the writing of a whole report, it is kept and written at
// its end.
// Context: threads stopped.
void beginReportSection();
// Context: threads stopped.
void endReportSection();
