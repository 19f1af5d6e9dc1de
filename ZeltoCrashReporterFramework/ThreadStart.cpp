/*
 * Holds one process-wide hook in an atomic, so threads may read it during a change.
 */
#include "ZeltoCrashReporterFramework/ThreadStart.h"

#include <atomic>

namespace zcr {
namespace {

std::atomic<ThreadStartHook> gHook{nullptr};

}  // namespace

void setThreadStartHook(ThreadStartHook hook) { gHook.store(hook); }

ThreadStartHook threadStartHook() { return gHook.load(); }

}  // namespace zcr
