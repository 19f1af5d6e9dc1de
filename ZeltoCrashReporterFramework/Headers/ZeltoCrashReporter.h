/*
 * ZeltoCrashReporter: crash-reporter client library.
 *
 * The host loads the framework's shared object and drives it through the functions below. Every
 * function may be called from any of the host's threads, one call at a time; none of them throws
 * or aborts. Text arguments are UTF-8; NULL is accepted where the documentation says so.
 *
 * Signals the library takes for its own use once signal handling is enabled:
 *   SIGUSR2                    captures another thread's call stack for a report;
 *   ZCR_THREAD_SUSPEND_SIGNAL  stops the other threads while a report is written;
 *   ZCR_REPORT_WATCHDOG_SIGNAL ends a report that overruns its time bound.
 */
#ifndef ZELTO_CRASH_REPORTER_H
#define ZELTO_CRASH_REPORTER_H

#include <signal.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZCR_API __attribute__((visibility("default")))
#else
#define ZCR_API
#endif

/* The real-time signal that suspends a thread while a report is written. */
#define ZCR_THREAD_SUSPEND_SIGNAL (SIGRTMAX - 2)

/* The real-time signal of the timer that bounds how long a report may keep the threads stopped. */
#define ZCR_REPORT_WATCHDOG_SIGNAL (SIGRTMAX - 3)

/* Called before and after a report for a watched signal: the signal number, its name ("SIGTERM")
 * and the name of the process that sent it. Both callbacks run on the library's dispatch thread
 * while every other thread of the process is stopped, wherever it was: a callback must not wait
 * for another thread, nor take a lock another thread may hold (malloc and free, stdio, dlopen,
 * localtime and the like may hang for good, until the report's time bound hands the signal on
 * without a report). */
typedef void (*ZCRSignalCallback)(int signal, const char *signalName, const char *senderName);

/* Start-up. value 2 turns crash reporting off; defaultMessage may be NULL; scalingFactor 2 or 3
 * scales the dialog (others mean 1); crashpadValue 1 hands off to the Crashpad framework. */
ZCR_API void ZeltoCrashReporterInitialize(uint64_t value, const char *defaultMessage,
                                          uint32_t scalingFactor, uint32_t crashpadValue);

/* (Re)launches the crash-handler daemon with the current argument list. */
ZCR_API bool LaunchCRDaemon(void);

/* The framework's CFBundleVersion, or NULL. The text stays valid for the life of the process. */
ZCR_API const char *GetZeltoCrashReporterVersion(void);

/* The user's standing send choice: 0, 1 or 2. Work before and without initialisation. */
ZCR_API int GetCRReportSendPreference(void);
ZCR_API bool SetCRReportSendPreference(int value);

/* Settings handed to the daemon; each change relaunches it. */
ZCR_API void ZeltoCrashReporterSetScalingFactor(int32_t factor);
ZCR_API void ZeltoCrashReporterShowOnlyOnce(void);
ZCR_API int GetCRDialogOptions(void);
ZCR_API bool SetCRDialogOptions(int32_t dialogOption);
ZCR_API bool SetCRZISUserGuid(const char *guid, bool consent);
ZCR_API bool SetCRDialogUserEmail(const char *email);
ZCR_API bool SetCRDaemonWaitTime(int32_t daemonWaitTimeInSeconds);
ZCR_API bool ZeltoCrashReporterEnableLogCrashingModule(bool enable);

/* Tells the daemon the host is ending normally; a watched signal after it writes no report. */
ZCR_API bool NotifyCRDaemonForNormalExit(void);

/* Watches the termination signals chosen by signalOptions (bit 0x1 SIGINT, 0x2 SIGTERM,
 * 0x100 SIGPIPE, 0x200 SIGALRM, 0x400 SIGXCPU, 0x800 SIGXFSZ, 0x1000 SIGVTALRM, 0x2000 SIGPROF;
 * 0x4 to 0x80 select nothing). Only signals whose action is still the default are taken over.
 * postHandler runs after the report, while every other thread is still stopped (see
 * ZCRSignalCallback). */
ZCR_API bool ZeltoCrashReporterEnableSignalHandling(ZCRSignalCallback postHandler,
                                                    uint32_t showDialogForSignals,
                                                    uint32_t signalOptions);
/* The callback run before the report, once every other thread is stopped (see
 * ZCRSignalCallback). The report links to the session id last set with SetCRStarwickSessionId,
 * also by this callback (though that call allocates, so it is better made earlier). */
ZCR_API bool SetCRPreHandler(ZCRSignalCallback preHandler);

/* Adds one key/value record to the data attached to this process's reports. */
ZCR_API void ZeltoCrashReporterAddData(const char *key, const char *value);

/* Hands the host's analytics session id on to the reports. */
ZCR_API bool SetCRStarwickSessionId(const char *sessionId);

#ifdef __cplusplus
}
#endif

#endif /* ZELTO_CRASH_REPORTER_H */
