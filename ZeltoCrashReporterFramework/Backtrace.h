// One thread's section of a report: its heading and one line per stack frame, with C++ symbol
// names demangled.
#pragma once

#include <cstdint>

// Set once a section has been headed as the crashed thread's; never cleared.
extern bool crashedHeadingWritten;

// Appends the thread's section to the report at signal_report.report_path. `thread` and
// `machThread` are the thread's kernel id; `number` is its number in the report. Nothing is
// written when the stack cannot be captured or its top frame cannot be attributed.
// Context: threads stopped.
void zeltoCrashReporter_write_backtrace(uint32_t thread, uint32_t machThread, bool crashed,
                                        int number);

// Appends one line per frame to the report, entry 0 being the instruction itself and every other
// a return address, then the section's end.
// Context: threads stopped.
void zeltoCrashReporter_write_frames(void* const* frames, int count);

// "Crashed Thread" naming section `number`, and that section's heading; marks the heading
// written.
// Context: threads stopped.
void zeltoCrashReporter_write_crashed_heading(int number);
