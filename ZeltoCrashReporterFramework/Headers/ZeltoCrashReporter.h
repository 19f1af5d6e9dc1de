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

/* The first argument of ZeltoCrashReporterInitialize. */
enum {
  ZCR_INITIALIZE_ON = 0, /* crash reporting on (any value but 2 is handed to the daemon) */
  ZCR_INITIALIZE_OFF = 2 /* the call logs one line and does nothing else */
};

/* The fourth argument of ZeltoCrashReporterInitialize. */
enum {
  ZCR_FAULT_CAPTURE_OFF = 0, /* only the watched termination signals give reports */
  ZCR_FAULT_CAPTURE_ON = 1   /* program faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP,
                                SIGSYS) give reports too: CrashvaultClient installs handlers for
                                them and CrashHandler, a child process, writes the report */
};

/* Start-up, once, early, on one of the host's threads. value ZCR_INITIALIZE_OFF turns crash
 * reporting off; defaultMessage (the dialog's message) may be NULL; scalingFactor 2 or 3 scales
 * the dialog (others mean 1); crashpadValue ZCR_FAULT_CAPTURE_ON also captures program faults.
 * Termination signals are watched only after ZeltoCrashReporterEnableSignalHandling. */
ZCR_API void ZeltoCrashReporterInitialize(uint64_t value, const char *defaultMessage,
                                          uint32_t scalingFactor, uint32_t crashpadValue);

/* (Re)launches the crash-handler daemon with the current argument list. */
ZCR_API bool LaunchCRDaemon(void);

/* The framework's CFBundleVersion, or NULL. The text stays valid for the life of the process. */
ZCR_API const char *GetZeltoCrashReporterVersion(void);

/* The user's standing send choice, kept in ~/Library/Preferences/com.zelto.crashreporter.plist
 * under "always_never_send" and read by the crash reporter when a report is to be sent. */
enum {
  ZCR_SEND_ASK_EVERY_TIME = 0, /* the dialog asks for each report (with no display the report
                                  waits for one); also the value when nothing is stored */
  ZCR_SEND_ALWAYS = 1,         /* reports are sent without asking */
  ZCR_SEND_NEVER = 2           /* reports are kept on this machine, and custom data is refused */
};

/* The send choice (a ZCR_SEND_ value). Work before and without initialisation. */
ZCR_API int GetCRReportSendPreference(void);
ZCR_API bool SetCRReportSendPreference(int value);

/* Bits of SetCRDialogOptions: the fields the crash reporter's dialog shows besides its message. */
enum {
  ZCR_DIALOG_COMMENT_FIELD = 0x1, /* a text field for the user's description of what happened */
  ZCR_DIALOG_EMAIL_FIELD = 0x2    /* a field for the user's e-mail address, filled in with
                                     SetCRDialogUserEmail's */
};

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

/* Bits of signalOptions: the termination signals to watch. A watched signal stops the other
 * threads, writes a report into ~/Library/Logs/DiagnosticReports, then takes the action it had
 * before (for the default action, the process ends). 0x4 to 0x80 select nothing. */
enum {
  ZCR_SIGNAL_SIGINT = 0x1,       /* interrupt from the terminal (Ctrl-C) */
  ZCR_SIGNAL_SIGTERM = 0x2,      /* the usual request to end (kill, systemd, a session's end) */
  ZCR_SIGNAL_SIGPIPE = 0x100,    /* a write to a pipe or socket nobody reads */
  ZCR_SIGNAL_SIGALRM = 0x200,    /* alarm() or setitimer(ITIMER_REAL) ran out */
  ZCR_SIGNAL_SIGXCPU = 0x400,    /* the CPU time limit (RLIMIT_CPU) was passed */
  ZCR_SIGNAL_SIGXFSZ = 0x800,    /* the file size limit (RLIMIT_FSIZE) was passed */
  ZCR_SIGNAL_SIGVTALRM = 0x1000, /* setitimer(ITIMER_VIRTUAL) ran out */
  ZCR_SIGNAL_SIGPROF = 0x2000,   /* setitimer(ITIMER_PROF) ran out */
  ZCR_SIGNAL_ALL = 0x3F03
};

/* Watches the termination signals chosen by signalOptions (ZCR_SIGNAL_ bits). Only signals whose
 * action is still the default are taken over. showDialogForSignals 0 keeps the crash reporter's
 * dialog away from termination reports (1: it may ask). postHandler runs after the report,
 * while every other thread is still stopped (see ZCRSignalCallback). Needs a successful
 * ZeltoCrashReporterInitialize first. */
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
