// Tasks by posix_spawn with a waiter thread each; detached launches by a double fork that hands
// the grandchild's pidfd back over a socket, so the pidfd names exactly the program started.
// A started program gets descriptors 0 to 2 of the host and nothing else: a descriptor the host
// left open across exec (a pipe it waits on for end of file) is not held open by the program.
#include "platform/process/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process/SpawnAttributes.h"
#include "platform/storage/Files.h"

extern char** environ;

namespace platform {

namespace {

// argv for exec: the program name, then the arguments. The strings stay owned by `storage`.
std::vector<char*> argumentVector(const std::string& executable,
                                  const std::vector<std::string>& arguments,
                                  std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(executable);
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only after the last insertion, because a growing vector moves its strings.
  // The caller must keep `storage` alive and unchanged until the program has been started.
  for (auto& text : storage) argv.push_back(text.data());
  argv.push_back(nullptr);
  return argv;
}

// Direct system calls: the C library's pidfd header of this release lacks C linkage for C++.
int pidfd_open(pid_t pid, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

}  // namespace

// Shared by the Task and its waiter thread, so the pidfd is closed only when both have let go. The
// mutex guards `reaped` and `status`; the two ids are set before the thread starts and never
// change.
struct Task::State {
  pid_t pid = -1;
  int pidfd = -1;
  std::mutex mutex;
  std::condition_variable ended;
  bool reaped = false;
  int status = 0;
  ~State() {
    if (pidfd >= 0) close(pidfd);
  }
};

std::shared_ptr<Task> Task::launch(const std::string& executable,
                                   const std::vector<std::string>& arguments, int& error) {
  std::vector<std::string> storage;
  std::vector<char*> argv = argumentVector(executable, arguments, storage);

  const DefaultSignalSpawnAttributes attributes;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  error = posix_spawn(&pid, executable.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return nullptr;

  auto state = std::make_shared<State>();
  state->pid = pid;
  // The waiter does not run yet, so even a child that has already ended is still unreaped by this
  // code. A negative pidfd is accepted here: terminate() then signals by process id.
  state->pidfd = aboveStandardDescriptors(pidfd_open(pid, 0));
  // Captures the state by value and not the Task, so the wait can outlive every Task handle.
  auto reap = [state] {
    int status = 0;
    pid_t done;
    do {
      done = waitpid(state->pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    // ECHILD: the host reaps its children itself (or ignores SIGCHLD); the child is gone all the same.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->reaped = true;
    state->status = done == state->pid ? status : 0;
    state->ended.notify_all();
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // No thread for a waiter: the launch cannot keep its promise to reap, so it is undone.
    kill(pid, SIGKILL);
    // The kill comes first so that this wait cannot last as long as the program would. No waiter
    // started, so the child has to be reaped here.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The spawn itself succeeded and left 0 here, which would read as success beside a null
    // result.
    error = EAGAIN;
    return nullptr;
  }
  return std::shared_ptr<Task>(new Task(std::move(state)));
}

// Letting go of a Task neither signals nor waits for the child; the waiter thread holds the state
// until it has reaped it.
Task::~Task() = default;

pid_t Task::processIdentifier() const { return state_->pid; }

void Task::terminate() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->reaped) return;
  // The waiter calls waitpid without the lock, so `reaped` can lag behind the real reaping for a
  // moment. A pidfd goes on naming the ended child, so a signal sent then reaches no other
  // process.
  if (state_->pidfd >= 0) {
    pidfd_send_signal(state_->pidfd, SIGTERM, nullptr, 0);
  } else {
    kill(state_->pid, SIGTERM);  // not reaped yet, so the id is still this child's
  }
}

bool Task::isRunning() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->reaped;
}

// The value is the raw wait status, to be read with WIFEXITED and its kin: exit code 3 comes back
// as 768, death by SIGTERM as 15.
std::optional<int> Task::terminationStatus() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->reaped) return std::nullopt;
  return state_->status;
}

bool Task::waitUntilExit(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate is tested before the first sleep, so a child reaped earlier returns true at once
  // and a zero timeout merely asks.
  return state_->ended.wait_for(lock, timeout, [&] { return state_->reaped; });
}

// There is no waiter thread and no lock here: `reaped_` is a plain flag, so calls on one object
// must not overlap.
std::unique_ptr<ConnectedChild> ConnectedChild::launch(const std::string& executable,
                                                       const std::vector<std::string>& arguments,
                                                       int& error) {
  std::vector<std::string> storage;
  std::vector<char*> argv = argumentVector(executable, arguments, storage);
  int ends[2];
  // A stream socket carries both directions and lets each be ended separately, which
  // sendAndEndInput() relies on.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error = errno;
    return nullptr;
  }
  // Above 2 on both sides: a host started with 0 to 2 closed would otherwise hand the child's end
  // to the dup2 below as its own source and target.
  ends[0] = aboveStandardDescriptors(ends[0]);
  ends[1] = aboveStandardDescriptors(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    // Saved before the closes below, which may change errno.
    error = errno;
    if (ends[0] >= 0) close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    return nullptr;
  }
  const DefaultSignalSpawnAttributes attributes;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lack close-on-exec and so survive into the program; the original end
  // is dropped by the closefrom below.
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  error = posix_spawn(&pid, executable.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a copy of the child's end, readToEnd() would never see end of file.
  close(ends[1]);
  if (error != 0) {
    close(ends[0]);
    return nullptr;
  }
  return std::unique_ptr<ConnectedChild>(new ConnectedChild(pid, ends[0]));
}

ConnectedChild::~ConnectedChild() {
  if (!reaped_) {
    kill(pid_, SIGKILL);  // not reaped yet, so the id is still this child's
    reap();
  }
  close(socket_);
}

// send may take only part of the bytes, hence the loop. Empty input goes straight to the shutdown,
// which gives the child end of file but leaves the reply readable.
bool ConnectedChild::sendAndEndInput(const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return shutdown(socket_, SHUT_WR) == 0;
}

bool ConnectedChild::readToEnd(std::string& out, size_t limit, std::chrono::milliseconds timeout) {
  // One deadline for the whole read, on a clock that is never set back, so neither a trickle of
  // bytes nor interrupted calls extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd watch{socket_, POLLIN, 0};
    // `left` is cut to whole milliseconds, so under one millisecond counts as time up.
    const int ready = left.count() > 0 ? poll(&watch, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = read(socket_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) return true;
    // The bound covers whatever `out` held on entry. With a limit of 100 and 90 bytes held, 10
    // more are accepted, while a read of 11 is dropped whole and `out` stays at 90.
    if (out.size() + static_cast<size_t>(got) > limit) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  // Reached by time-out, excess and read errors alike. It signals without looking at `reaped_`, so
  // this method must be called before reap(); the killed child still has to be reaped.
  kill(pid_, SIGKILL);
  return false;
}

int ConnectedChild::reap() {
  if (reaped_) return -1;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  // Set even when waitpid failed, so that the destructor never signals an id that may no longer be
  // this child's.
  reaped_ = true;
  return done == pid_ ? status : -1;
}

std::shared_ptr<RunningApplication> RunningApplication::launch(
    const std::string& executable, const std::vector<std::string>& arguments, int& error) {
  std::vector<std::string> storage;
  // Built before the fork, since the forked copy of a threaded process must not allocate memory.
  std::vector<char*> argv = argumentVector(executable, arguments, storage);
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, channel) != 0) {
    error = errno;
    return nullptr;
  }
  channel[0] = aboveStandardDescriptors(channel[0]);
  channel[1] = aboveStandardDescriptors(channel[1]);
  if (channel[0] < 0 || channel[1] < 0) {
    error = errno;
    if (channel[0] >= 0) close(channel[0]);
    if (channel[1] >= 0) close(channel[1]);
    return nullptr;
  }
  struct Report {
    int error;
    pid_t pid;
  };

  const pid_t middle = fork();
  if (middle == 0) {
    // The intermediate process: only async-signal-safe calls from here on.
    close(channel[0]);
    Report report{0, -1};
    int pidfd = -1;
    int execFailure[2];
    // Tells a failed exec from a good one: success closes the write end through close-on-exec and
    // the reader gets end of file, failure sends the error number.
    if (pipe2(execFailure, O_CLOEXEC) != 0) {
      report.error = errno;
    } else {
      const pid_t child = fork();
      if (child == 0) {
        struct sigaction byDefault;
        std::memset(&byDefault, 0, sizeof byDefault);
        byDefault.sa_handler = SIG_DFL;
        // An ignored signal and a blocked mask would both pass through exec. Actions are reset
        // before the mask is cleared, so a signal held back until then cannot run a handler of the
        // host's. The calls for SIGKILL and SIGSTOP fail harmlessly.
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setsid();
        // Everything above 2 goes but the end that reports a failed exec (close-on-exec).
        int failureEnd = execFailure[1];
        // dup3 refuses equal descriptors with EINVAL, so an end already at 3 stays as it is.
        if (failureEnd != STDERR_FILENO + 1) {
          failureEnd = dup3(failureEnd, STDERR_FILENO + 1, O_CLOEXEC);
        }
        closefrom(STDERR_FILENO + 2);
        execve(argv[0], argv.data(), environ);
        const int failure = errno;
        (void)!write(failureEnd, &failure, sizeof failure);
        _exit(127);
      }
      // With this copy open, the read below would never reach end of file after a successful exec.
      close(execFailure[1]);
      if (child < 0) {
        report.error = errno;
      } else {
        report.pid = child;
        // Only this process can reap the program and it has not waited for it, so the id cannot
        // have been reused, even if the program has already ended.
        pidfd = pidfd_open(child, 0);
        if (pidfd < 0) report.error = errno;
        int failure = 0;
        ssize_t got;
        do {
          got = read(execFailure[0], &failure, sizeof failure);
        } while (got < 0 && errno == EINTR);
        // A whole int arrives only when exec failed; a missing program, for instance, reports
        // ENOENT. End of file leaves the error as it was.
        if (got == static_cast<ssize_t>(sizeof failure)) report.error = failure;
      }
    }
    iovec part{&report, sizeof report};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (pidfd >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &pidfd, sizeof(int));
    }
    // The queued message holds its own reference to the pidfd, so it outlives this process's exit.
    sendmsg(channel[1], &message, 0);
    // Skips the exit handlers and buffered output copied from the host, which must run only there.
    _exit(0);
  }
  close(channel[1]);
  if (middle < 0) {
    error = errno;
    close(channel[0]);
    return nullptr;
  }

  Report report{ECHILD, -1};
  int pidfd = -1;
  iovec part{&report, sizeof report};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    // Marks the received pidfd close-on-exec as it arrives, leaving no gap in which another
    // thread's exec could pass it on.
    got = recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof report)) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&pidfd, CMSG_DATA(header), sizeof(int));
      }
    }
  } else {
    report = Report{got < 0 ? errno : ECHILD, -1};
  }
  close(channel[0]);
  pidfd = aboveStandardDescriptors(pidfd);
  // Reaps the intermediate process only; the program itself now belongs to init or the nearest
  // subreaper.
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  error = report.error;
  // After a failed exec the pidfd usually arrives as well, so it has to be closed here. Success
  // needs both no error and a pidfd, because the object watches and signals through nothing else.
  if (error != 0 || pidfd < 0) {
    if (pidfd >= 0) close(pidfd);
    if (error == 0) error = ECHILD;
    return nullptr;
  }
  return std::shared_ptr<RunningApplication>(new RunningApplication(report.pid, pidfd));
}

// Gives up the handle only; the program runs on.
RunningApplication::~RunningApplication() { close(pidfd_); }

bool RunningApplication::isTerminated() const {
  // A pidfd becomes readable when its process ends, and the zero timeout makes this a query that
  // never blocks.
  pollfd watch{pidfd_, POLLIN, 0};
  return poll(&watch, 1, 0) > 0 && (watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void RunningApplication::terminate() const { pidfd_send_signal(pidfd_, SIGTERM, nullptr, 0); }

}  // namespace platform
