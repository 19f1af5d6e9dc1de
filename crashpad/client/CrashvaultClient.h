// The capture framework's own interface, beside its entry point InitCrashpad (which the
// library calls). A host may call these through the framework it finds in the library's bundle
// (Versions/A/Frameworks/CrashvaultClient.framework/Versions/A/CrashvaultClient, already loaded
// once the library has initialised the capture: dlopen it with RTLD_NOLOAD and look the names
// up).
#pragma once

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

#ifdef __cplusplus
}
#endif
