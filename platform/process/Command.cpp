// A held child runs through /bin/sh, which waits on a socket for the parent's word and then
// executes the real program in the same process, so the pid the parent names is the tool's own.
// The child gets descriptors 0 to 2 (its output pipe at 1) and, when held, the socket at 3;
// nothing else of the host's stays open in it.
#include "platform/process/Command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process/SpawnAttributes.h"
#include "platform/storage/Files.h"

extern char** environ;

namespace platform {

struct Command::State {
  pid_t pid = -1;
  std::mutex mutex;
  std::condition_variable ended;
  bool hasWaiter = false;
  bool reaped = false;
  int status = -1;
};

namespace {

// The parent's descriptors move above the standard ones, so that a dup2 onto 1 or 3 in the child
// never meets a descriptor that is already there (dup2 onto itself keeps close-on-exec).
int moveHigh(int fd) {
  if (fd < 0) return fd;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return high;
}

void closeQuietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Waits for the end without reaping, then reaps under the lock: until then the pid stays taken
// by the zombie, so interrupt() cannot signal a stranger.
void reap(const std::shared_ptr<Command::State>& state) {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT);
  } while (rc == -1 && errno == EINTR);
  std::lock_guard lock(state->mutex);
  if (state->reaped) return;
  int status = -1;
  if (rc == 0) {
    while (waitpid(state->pid, &status, 0) == -1 && errno == EINTR) {
    }
  }
  state->status = status;
  state->reaped = true;
  state->ended.notify_all();
}

// Holds the child until the parent writes a line on descriptor 3; exits when the parent goes
// away without a word. Arguments travel as positional parameters, never as shell text.
constexpr const char* kHoldScript = "read -r go <&3 || exit 127; exec 3<&-; exec \"$0\" \"$@\"";

}  // namespace

Command::Command() = default;

Command::~Command() { closeQuietly(output_); }

bool Command::launch(const std::string& path, const std::vector<std::string>& arguments,
                     bool mayTraceParent) {
  if (state_ || path.empty()) return false;
  // The shell would search $PATH for a bare name; posix_spawn takes it relative to the folder.
  const std::string program = path.find('/') == std::string::npos ? "./" + path : path;
  if (mayTraceParent && access(program.c_str(), X_OK) != 0) return false;

  int out[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  out[0] = aboveStandardDescriptors(out[0]);
  out[1] = moveHigh(out[1]);
  int hold[2] = {-1, -1};  // [0] the child's end, [1] the parent's
  if (mayTraceParent) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hold) != 0) hold[0] = hold[1] = -1;
    hold[0] = moveHigh(hold[0]);
    hold[1] = aboveStandardDescriptors(hold[1]);
  }
  if (out[0] < 0 || out[1] < 0 || (mayTraceParent && (hold[0] < 0 || hold[1] < 0))) {
    closeQuietly(out[0]);
    closeQuietly(out[1]);
    closeQuietly(hold[0]);
    closeQuietly(hold[1]);
    return false;
  }

  std::vector<std::string> argv;
  if (mayTraceParent) {
    argv = {"/bin/sh", "-c", kHoldScript, program};
  } else {
    argv = {program};
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (mayTraceParent) posix_spawn_file_actions_adddup2(&actions, hold[0], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, mayTraceParent ? 4 : 3);
  const DefaultSignalSpawnAttributes attributes;

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &actions, attributes.get(), cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  closeQuietly(out[1]);
  closeQuietly(hold[0]);
  if (rc != 0) {
    closeQuietly(out[0]);
    closeQuietly(hold[1]);
    return false;
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  state_ = state;
  output_ = out[0];
  try {
    std::thread([state] { reap(state); }).detach();
    state->hasWaiter = true;
  } catch (...) {
    // Without a thread of its own, the child is reaped by waitForExit.
  }

  if (mayTraceParent) {
    // Fails with EINVAL where Yama is absent; then nothing restricts the tool anyway.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0UL, 0UL, 0UL);
    // MSG_NOSIGNAL: a child that is already gone must not raise SIGPIPE in the host.
    while (send(hold[1], "1\n", 2, MSG_NOSIGNAL) == -1 && errno == EINTR) {
    }
    closeQuietly(hold[1]);
  }
  return true;
}

std::string Command::readToEnd() {
  std::string bytes;
  if (output_ < 0) return bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(output_, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  closeQuietly(output_);
  return bytes;
}

bool Command::interrupt() {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return false;
  return kill(state_->pid, SIGINT) == 0;
}

pid_t Command::pid() const { return state_ ? state_->pid : -1; }

int Command::waitForExit() {
  if (!state_) return -1;
  if (!state_->hasWaiter) reap(state_);
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [this] { return state_->reaped; });
  return state_->status;
}

}  // namespace platform
