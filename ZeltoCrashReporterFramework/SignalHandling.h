// Signal interception: the eight watched termination signals, the library's initial handler
// that only records the sender, and the one dispatch task that turns a watched signal into a
// report before handing the signal back to the action it had before.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>

#include "ZeltoCrashReporterFramework/Headers/ZeltoCrashReporter.h"

// Option bits of ZeltoCrashReporterEnableSignalHandling; 0x4 to 0x80 select nothing.
constexpr uint32_t ZCR_SIGINT = 0x1;
constexpr uint32_t ZCR_SIGTERM = 0x2;
constexpr uint32_t ZCR_SIGPIPE = 0x100;
constexpr uint32_t ZCR_SIGALRM = 0x200;
constexpr uint32_t ZCR_SIGXCPU = 0x400;
constexpr uint32_t ZCR_SIGXFSZ = 0x800;
constexpr uint32_t ZCR_SIGVTALRM = 0x1000;
constexpr uint32_t ZCR_SIGPROF = 0x2000;

// The watched signals in the order of default_signal_actions.
constexpr int kWatchedSignalCount = 8;
extern const int kWatchedSignals[kWatchedSignalCount];

// The daemon argument slots written here, counted from the end of initArray.
constexpr unsigned kShowDialogForSignalsSlot = 12;
constexpr unsigned kSignalHandlingSlot = 1;

// The actions installed before the library first touched each watched signal.
extern struct sigaction default_signal_actions[kWatchedSignalCount];
extern int kq;  // the event queue, -1 until created
extern bool isSignalHandlingEnabled;
extern uint32_t crSignalDialogPreference;
extern std::atomic<ZCRSignalCallback> postHandlerCallback;
extern std::atomic<ZCRSignalCallback> preHandlerCallback;
extern std::atomic<bool> foundPublisherInfo;
extern char publisherProcNameBuf[256];

// Context: signal handler.
bool ZCRIsSignalEnabled(int signal);
// Context: threads stopped.
bool isCRSigactionSetForSignal(int signal);
bool isDefaultSigactionSetForSignal(int signal);
// Context: threads stopped.
void removeInitialCRSignalHandler(int signal);
void _cr_initial_signal_handler(int signal, siginfo_t* info, void* context);

// Stopping and restarting the threads around a report, for the dispatch and for everything that
// writes a report as the dispatch does (tests and benchmarks).
// Installs everything the crash path needs, outside signal context and before any thread stops:
// the suspension signal's handler, the unwinder loaded, the room for the stacks the threads
// record as they stop. Called once by the first enable call, and by the tests' entry point;
// the crash path itself only checks crashPathPrepared(). False without the room (stacks are
// then captured one at a time).
bool prepareCrashPath();
// Context: threads stopped.
bool crashPathPrepared();
// Stops every thread of the process but the calling one at once (at most platform::kMaxThreads
// of them), each recording its stack as it stops; a thread that cannot be stopped, and every
// thread past the limit, is named in the log. Records the count in signal_report and the calling
// thread as the dispatch thread. Returns whether `enablingThread` is stopped, or is the calling
// thread.
// Context: threads stopped.
bool stopAllOtherThreads(uint32_t enablingThread);
// Logs every thread of the last stop that is not stopped (but `writer`, the thread writing the
// report, and the thread a handler's stop holds) and the threads past the limit; returns whether
// `enablingThread` is stopped, held, or the writer.
// Context: threads stopped.
bool logStop(uint32_t enablingThread, uint32_t writer);
// Called by the dispatch before it stops the threads, while waiting is still allowed: the
// in-process fault report waits there for its own preparation, which a fault in the
// pre-handler could not wait for once its thread is stopped.
void setBeforeReportStop(void (*hook)());
// Ends the recording and resumes every thread the stop stopped, once, the thread a handler's stop
// holds too.
// Context: signal handler.
void resumeAllThreads();
