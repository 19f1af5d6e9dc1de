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
  Text launch_time;
};

extern cr_signal_report_info signal_report;

// One line of the report: "Key:      value" after a newline into an existing report, the
// report started afresh by the key "Process", or a missing report made holding "Key: value".
// Context: threads stopped.
void ZeltoCrashReporterAddDataToCrashLog(const Text& key, const Text& value);

// The report file the writers add to. A report is made under a temporary name starting with "."
// in its folder, its additions are kept in one fixed buffer that reaches the file in few writes,
// and only a report written whole is published, under the first free name of its own (a report
// never replaces anything); one that cannot be written whole is removed and the failure logged.
// Every writer, the tests' too, goes through this one path: begin, additions, end.

// The writing of a whole report begins: nothing is made yet.
// Context: threads stopped.
void beginReportWriting();
// It ends: all that is kept goes out and the report is published, report_path then naming it;
// a report not written whole is removed and report_path emptied. False when nothing was
// published.
// Context: threads stopped.
bool endReportWriting();
// The names the report is published under: the first free of "<stemPath><extension>",
// "<stemPath>-2<extension>", ... from candidate `from` on (the preparation's look found the
// ones before taken). report_path becomes candidate `from`; its room was reserved beforehand.
// Without it the name of report_path is the first candidate.
// Context: threads stopped.
void setReportNames(std::string_view stemPath, std::string_view extension, unsigned from);
// The report holds `pieces` in place of whatever it held; it is made now if it was not. False
// when it cannot be made.
// Context: threads stopped.
bool startReportAfresh(std::initializer_list<std::string_view> pieces);
// Whether the report has been made.
// Context: threads stopped.
bool reportFileExists();
// A line through the appender's rules, for text keys and values.
// Context: threads stopped.
void addReportLine(std::string_view key, std::string_view value);
// Text added as it is; false when the report is not made or could not be written.
// Context: threads stopped.
bool addToReport(std::initializer_list<std::string_view> pieces);
// At a thread section's end: what is kept goes out once it is much.
// Context: threads stopped.
void settleReport();
