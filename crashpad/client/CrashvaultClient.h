// The capture framework's own interface, beside its entry point InitCrashpad (which the
// library calls). A host may call these through the framework it finds in the library's bundle
// (Versions/A/Frameworks/CrashvaultClient.framework/Versions/A/CrashvaultClient, already loaded
// once the library has initialised the capture: dlopen it with RTLD_NOLOAD and look the names
// up).
#pragma once

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gives the calling thread an alternate signal stack, so that an overflow of its own stack is
// reported, unless it has one already; the stack is freed when the thread ends. Threads the
// host starts after initialisation get one by themselves when the host is linked against the
// library (its pthread_create starts them through this call); a host that loads the library
// with dlopen, and threads started before initialisation, call it at the thread's start.
// Returns 1 when the thread has an alternate signal stack afterwards, else 0 (also before
// InitCrashpad).
int CrashvaultClientPrepareThread(void);

// How a fault meets a handler the host installed before initialisation.
enum CrashvaultFaultHandlerStrategy {
  // The report first, then the host's handler (the default).
  kCrashvaultReportFirst = 0,
  // The host's handler first: a fault it recovers from (it does not return, or returns with the
  // thread's context changed) gives no report; one it returns from unchanged is reported and
  // ends the process.
  kCrashvaultChainAtStart = 1,
};

// Chooses the strategy; called before InitCrashpad (the library does so for the host's
// Info.plist key "ZCRFaultHandlerStrategy" = "chain-at-start").
void CrashvaultClientSetFaultHandlerStrategy(int strategy);

// Why a fault's report is written inside the process rather than by CrashHandler.
enum CrashvaultInProcessReason {
  kCrashvaultHandledOutside = 0,  // CrashHandler read the process: nothing to write here
  kCrashvaultNoHandler = 1,       // no CrashHandler runs (never started, or given up)
  kCrashvaultSocketNotOurs = 2,   // the process closed or replaced CrashHandler's socket
  kCrashvaultTraceRefused = 3,    // CrashHandler may not trace the process (seccomp, Yama)
  kCrashvaultHandlerGone = 4,     // CrashHandler ended, or did not answer in time
  kCrashvaultCaptureFailed = 5,   // CrashHandler could not stop or read the threads
};

// Writes the fault's report from inside the process, on the crashed thread, in the fault
// handler (with every signal blocked, on the thread's alternate stack where it has one); 1 when
// it wrote one. Called with kCrashvaultHandledOutside too, once CrashHandler has let the process
// go, so that the writer may say which path took the report. Async-signal-safe only.
typedef int (*CrashvaultInProcessWriter)(int signal, siginfo_t* info, void* context, int reason);

// Installs the writer (null: none); the library does so at initialisation.
void CrashvaultClientSetInProcessWriter(CrashvaultInProcessWriter writer);

#ifdef __cplusplus
}
#endif
