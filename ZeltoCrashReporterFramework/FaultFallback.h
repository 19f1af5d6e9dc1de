// The fault report written from inside the process, for when CrashHandler cannot write it: the
// process forbids tracing (a sandbox's seccomp rule, Yama), no CrashHandler runs, the host closed
// or replaced its socket, or it ended or fell silent before it had read the threads. The
// crashed thread writes it in its fault handler, with every other thread stopped as for a
// termination report: the same layout, name and companions as CrashHandler's fault report (the
// exception's type and codes, the crashed thread first as the fault left it, the binary images,
// the image record and the minidump), its frames named from the library's own symbol index.
// File names and lines are left to zcr-symbolicate.
#pragma once

#include <signal.h>

#include <string>

// Installs the writer into the capture framework at `frameworkExecutable` and prepares, on a
// thread of its own, what it needs (until then a fault gets no report from it); its reports go
// into `dumpFolder`. From that thread it then has the fault reports left unfinished in the
// application's earlier dump folders finished and queued, by the finisher in `bundleFolder`
// (the framework's Versions/A), without waiting for it.
void startFaultFallback(const std::string& frameworkExecutable, const std::string& dumpFolder,
                        const std::string& bundleFolder);

// The writer the capture framework calls for every fault it reports (`reason`: why CrashHandler
// does not write it, 0 when it does; then it only says so in the log). 1 when it wrote the
// report.
// Context: signal handler.
int writeFaultReportInProcess(int signal, siginfo_t* info, void* context, int reason);
