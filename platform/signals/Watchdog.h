// A bound on the report: a one-shot timer of the thread that writes it. Should the report not
// finish in time (a stopped thread holds a lock the writer needs), the timer's handler hands the
// signal on to its old action and lets every thread run again, so the signal still takes effect.
// Only prepareWatchdog may run outside the crash path's rules; the rest takes no lock and does
// not allocate.
#pragma once

#include <signal.h>

namespace platform {

// Creates the timer, aimed at the calling thread, which signals it with `timerSignal` (the
// library reserves one for it, ZCR_REPORT_WATCHDOG_SIGNAL of its public header), and installs
// the handler of that signal. Called once by the thread that later arms it, before the first arm;
// false when the timer cannot be made (arming then does nothing).
bool prepareWatchdog(int timerSignal);

// Starts the bound. Unless disarmWatchdog comes first, once `boundMs` milliseconds have passed
// the handler (once) installs `restore` as the action of `signal`, resumes every suspended
// thread of the process and sends `signal` to the process.
// Context: signal handler.
void armWatchdog(int signal, const struct sigaction& restore, long boundMs);

// Stops the bound; from its return on the handler does nothing. False when the handler has run
// already (the signal has been handed on), true otherwise.
// Context: signal handler.
bool disarmWatchdog();

}  // namespace platform
