// A child process whose standard output the parent reads through a pipe, in place of the
// platform's task and pipe objects.
//
// The child inherits the environment, the working folder, standard input and standard error; it
// starts with an empty signal mask and every signal at its default action. Each started child has
// a waiter thread of its own that reaps it (never waitpid(-1), which would take the host's own
// children). The waiter reaps under the same lock that interrupt() signals under, so a signal
// never reaches another process that got the pid after the child ended.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace platform {

class Command {
 public:
  Command();
  ~Command();  // closes the descriptors; never signals or waits for the child
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Starts `path` (no search of $PATH) with `arguments` after the program name. With
  // `mayTraceParent`, the child is held before it executes `path` until this process has named
  // it as a process that may trace it (PR_SET_PTRACER), so a tool that attaches to its parent
  // works under Yama's ptrace scope 1. False when the child could not be started; a Command
  // starts at most once.
  bool launch(const std::string& path, const std::vector<std::string>& arguments,
              bool mayTraceParent = false);

  // Reads the child's standard output until end of file (normally: until the child ends), then
  // closes the reading end. Empty when nothing was started.
  std::string readToEnd();

  // Sends SIGINT to the child; false when it was never started or has already been reaped.
  bool interrupt();

  pid_t pid() const;
  // Waits for the child to end; its wait status, or -1 when nothing was started.
  int waitForExit();

  struct State;  // shared with the child's waiter thread

 private:
  std::shared_ptr<State> state_;
  int output_ = -1;
};

}  // namespace platform
