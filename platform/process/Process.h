// Child processes. Two ways to start a program with an argument list:
//  - Task: a child of this process (posix_spawn). The environment is inherited; the child starts
//    with an empty signal mask and every signal at its default action, whatever the launching
//    thread blocks or ignores (the C library's two reserved signals excepted: its spawn keeps
//    them ignored). A waiter thread per child reaps it (never waitpid(-1), which would
//    take the host's own children), so ended tasks leave no zombies.
//  - RunningApplication: a detached program, not a child of this process (it is started through
//    an intermediate process that exits at once) and in a session of its own. It is watched and
//    signalled through a pidfd, so a recycled process id is never mistaken for it.
// Both `terminate` by SIGTERM and return at once.
//  - ConnectedChild: a child spoken to through a socket that is its standard input and output,
//    for work this process must not do itself (the network exchanges). The thread that starts it
//    waits for it and reaps it (that child only).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Task {
 public:
  struct State;
  // Starts `executable` with `arguments` after the program name. On failure: null, with the
  // spawn's error number in `error` (0 on success).
  static std::shared_ptr<Task> launch(const std::string& executable,
                                      const std::vector<std::string>& arguments, int& error);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  pid_t processIdentifier() const;
  void terminate() const;  // SIGTERM; nothing once the child has been reaped
  bool isRunning() const;  // false once the child has been reaped
  // The wait status (as waitpid gives it) once the child has been reaped.
  std::optional<int> terminationStatus() const;
  // Blocks until the child has been reaped or the time is up; true when it has.
  bool waitUntilExit(std::chrono::milliseconds timeout) const;

 private:
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class ConnectedChild {
 public:
  // Starts `executable` with `arguments` after the program name, one end of a socket pair as its
  // descriptors 0 and 1, /dev/null as 2 and nothing else open, signals as a Task's. On failure:
  // null, with the error number in `error`.
  static std::unique_ptr<ConnectedChild> launch(const std::string& executable,
                                                const std::vector<std::string>& arguments,
                                                int& error);
  // Kills the child unless it has been reaped, and reaps it.
  ~ConnectedChild();
  ConnectedChild(const ConnectedChild&) = delete;
  ConnectedChild& operator=(const ConnectedChild&) = delete;

  pid_t processIdentifier() const { return pid_; }
  // Sends all of `bytes`, then ends the child's input; false when the child went away. Never
  // raises SIGPIPE in this process.
  bool sendAndEndInput(const std::string& bytes);
  // Reads the child's output until it ends it, at most `limit` bytes, for at most `timeout`;
  // false when the time ran out or more came (the child is killed then).
  bool readToEnd(std::string& out, size_t limit, std::chrono::milliseconds timeout);
  // Waits for the child's end and reaps it; its wait status, or -1 when something else reaped
  // it (a host that ignores SIGCHLD).
  int reap();

 private:
  ConnectedChild(pid_t pid, int socket) : pid_(pid), socket_(socket) {}
  pid_t pid_;
  int socket_;
  bool reaped_ = false;
};

class RunningApplication {
 public:
  // Starts `executable` detached with `arguments` after the program name. On failure (also
  // when the program cannot be executed): null, with the error number in `error`.
  static std::shared_ptr<RunningApplication> launch(const std::string& executable,
                                                    const std::vector<std::string>& arguments,
                                                    int& error);
  ~RunningApplication();
  RunningApplication(const RunningApplication&) = delete;
  RunningApplication& operator=(const RunningApplication&) = delete;

  pid_t processIdentifier() const { return pid_; }
  bool isTerminated() const;  // the process has ended (reaped or not)
  void terminate() const;     // SIGTERM

 private:
  RunningApplication(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_;
  int pidfd_;
};

}  // namespace platform
