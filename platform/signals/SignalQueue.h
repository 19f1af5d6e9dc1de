// The event queue that tells a waiting thread which registered signal arrived, in place of a
// kernel signal filter: a pipe plus a table of registered signals. A signal handler posts the
// number of its signal; the post reaches the pipe only while that signal is registered. A signal
// whose action is the ignore action runs no handler, so it never reaches the queue.
// There is one queue per process; every call but createSignalQueue is safe in signal context.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace platform {

enum class SignalQueueAction { Add, Delete };

// One change of the table: register or unregister one signal.
struct SignalQueueChange {
  int signal;
  SignalQueueAction action;
};

// Creates the process's queue (once; later calls give the same one). Returns its descriptor,
// or -1 when the pipe cannot be made. Neither end is ever descriptor 0, 1 or 2.
int createSignalQueue();

// Applies one change to the queue `queue`; 0 on success, -1 for an unknown queue or a signal
// outside 1 to 64.
int applySignalQueueChange(int queue, const SignalQueueChange& change);

// Whether `signal` is registered now.
// Context: signal handler.
bool isSignalRegistered(int signal);

// Called from a signal handler: writes the signal's number into the queue when it is registered
// and this is the process that made the queue (a forked child never posts into its parent's).
// Never blocks: a full pipe drops the post. The write end is checked first for still being the
// queue's pipe (a host may close every descriptor above 2 and open its own file under the same
// number): false when the queue is gone, and nothing is written then.
// Context: signal handler.
bool postSignal(int signal);

// Whether the queue's write end is still its own pipe.
// Context: signal handler.
bool signalQueueIsIntact();

// Blocks until a post of a signal that is registered now can be read from `queue` and returns
// its number; interrupted reads are retried. Whatever else the pipe holds (bytes another writer
// put there, a post of a signal no longer registered) is skipped. -1 when the queue cannot be
// read (an unknown or closed descriptor, or one that is no longer the queue's pipe). One reader
// at a time.
int waitForSignal(int queue);
// The same, giving up after `timeoutMs` milliseconds without a post (0 then; a negative bound
// waits as long as it takes).
int waitForSignal(int queue, int timeoutMs);

// The process that sent a signal, from a handler's information record: its id for a signal
// sent by a process (kill, sigqueue, tgkill, a message queue), 0 for one the kernel raised
// (a limit, a timer, a broken pipe), whose record carries no sender.
// Context: signal handler.
pid_t signalSender(const siginfo_t* info);

// The name of process `pid` (its /proc/<pid>/comm, without the newline) into `buffer`, always
// terminated; returns its length, 0 when it cannot be read. Only open/read/close: safe in a
// signal handler.
// Context: signal handler.
size_t readProcessName(pid_t pid, char* buffer, size_t size);

}  // namespace platform
