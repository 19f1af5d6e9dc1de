// The thread-start hook: a call every thread the host starts after initialisation makes first,
// before its own start routine. The capture framework sets it (its CrashvaultClientPrepareThread
// gives the thread an alternate signal stack); the library's shared object runs it from the
// pthread_create it offers in place of the C library's (ThreadCreation.cpp), which a host
// linked against the library calls. A host that loads the library with dlopen keeps the C
// library's pthread_create: its threads call the capture framework's function themselves.
#pragma once

namespace zcr {

using ThreadStartHook = int (*)();

// Context: any thread; the hook is read once per thread start.
void setThreadStartHook(ThreadStartHook hook);
ThreadStartHook threadStartHook();

}  // namespace zcr
