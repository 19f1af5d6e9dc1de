// A run of tests/minidump/minidump_target held with ptrace, as CrashHandler holds a crashed host:
// started with its threads parked, optionally made to fault, then every thread stopped and its
// registers read, ready for the minidump writer. The process is killed with the object.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "minidump/Modules.h"
#include "minidump/Writer.h"

namespace zcrtest {

class MinidumpTarget {
 public:
  // Starts the target with `threads` parked threads `depth` frames deep (and one using `deepKib`
  // of stack) and the environment `environment` alone, and waits until it is ready.
  MinidumpTarget(const std::string& program, int threads, size_t deepKib = 0,
                 const std::vector<std::string>& environment = {}, int depth = 5) {
    int command[2], ready[2];
    if (pipe2(command, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
      throw std::runtime_error("no pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, command[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    std::vector<std::string> arguments{program, std::to_string(threads), std::to_string(deepKib),
                                       std::to_string(depth)};
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int failed =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(command[0]);
    close(ready[1]);
    command_ = command[1];
    if (failed != 0) throw std::runtime_error("cannot start " + program);
    char line[8] = {};
    const ssize_t got = read(ready[0], line, sizeof line - 1);
    close(ready[0]);
    if (got <= 0 || std::string(line, static_cast<size_t>(got)) != "ready\n")
      throw std::runtime_error("target not ready");
  }

  ~MinidumpTarget() {
    if (command_ >= 0) close(command_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Each traced thread's end is reported to this process, and the leader is reaped only
      // after all of them.
      for (;;) {
        int status = 0;
        const pid_t got = waitpid(-1, &status, __WALL);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || (got == pid_ && (WIFEXITED(status) || WIFSIGNALED(status)))) break;
      }
    }
  }

  MinidumpTarget(const MinidumpTarget&) = delete;
  MinidumpTarget& operator=(const MinidumpTarget&) = delete;

  pid_t pid() const { return pid_; }

  // Seizes every thread; with `fault`, lets the faulting thread fault and holds it at the fault
  // (its registers and signal become the exception); then stops all the others.
  void stop(bool fault) {
    for (pid_t tid : threadIds()) {
      if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) throw std::runtime_error("no seize");
      seized_.push_back(tid);
    }
    pid_t faulted = 0;
    if (fault) {
      if (write(command_, "c", 1) != 1) throw std::runtime_error("no command");
      int status = 0;
      faulted = waitpid(-1, &status, __WALL);
      if (faulted <= 0 || !WIFSTOPPED(status) || WSTOPSIG(status) != SIGSEGV)
        throw std::runtime_error("no fault");
      siginfo_t info{};
      ptrace(PTRACE_GETSIGINFO, faulted, nullptr, &info);
      exception_.tid = static_cast<uint32_t>(faulted);
      exception_.signal = info.si_signo;
      exception_.code = info.si_code;
      exception_.address = reinterpret_cast<uintptr_t>(info.si_addr);
      exception_.context = registersOf(faulted).context;
    }
    for (pid_t tid : seized_) {
      if (tid == faulted) continue;
      ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
      int status = 0;
      if (waitpid(tid, &status, __WALL) != tid) throw std::runtime_error("no stop");
    }
    for (pid_t tid : seized_) threads_.push_back(registersOf(tid));
    std::sort(threads_.begin(), threads_.end(),
              [](const auto& a, const auto& b) { return a.tid < b.tid; });
    readModules();
    minidump::gatherSystemFacts(system_);
    minidump::findDebugRecord(pid_, debugRecord_, dynamic_);
  }

  // The writer's input for the held process.
  minidump::ProcessInput input() const {
    minidump::ProcessInput in;
    in.pid = pid_;
    in.time = static_cast<uint32_t>(time(nullptr));
    in.system = &system_;
    in.threads = threads_.data();
    in.threadCount = threads_.size();
    in.modules = modules_.data();
    in.moduleCount = modules_.size();
    in.exception = exception_.tid != 0 ? &exception_ : nullptr;
    in.debugRecord = debugRecord_;
    in.dynamic = dynamic_;
    return in;
  }

  // Writes the minidump to `path`; false when the writer fails.
  bool writeTo(const std::string& path) const {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const minidump::ProcessInput in = input();
    std::vector<uint8_t> scratch(minidump::scratchSize(in.threadCount, in.moduleCount));
    const bool written = minidump::writeMinidump(fd, in, scratch.data(), scratch.size());
    close(fd);
    return written;
  }

  const std::vector<minidump::ThreadState>& threads() const { return threads_; }
  const std::vector<std::string>& modulePaths() const { return paths_; }
  const minidump::ExceptionInput& exception() const { return exception_; }

 private:
  std::vector<pid_t> threadIds() const {
    std::vector<pid_t> ids;
    DIR* folder = opendir(("/proc/" + std::to_string(pid_) + "/task").c_str());
    if (folder == nullptr) throw std::runtime_error("no task folder");
    while (const dirent* entry = readdir(folder)) {
      if (entry->d_name[0] != '.') ids.push_back(std::stoi(entry->d_name));
    }
    closedir(folder);
    return ids;
  }

  static minidump::ThreadState registersOf(pid_t tid) {
    user_regs_struct regs{};
    user_fpregs_struct fp{};
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) throw std::runtime_error("no regs");
    const bool haveFp = ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0;
    minidump::ThreadState state;
    state.tid = static_cast<uint32_t>(tid);
    state.threadPointer = regs.fs_base;
    minidump::contextFromPtrace(regs, haveFp ? &fp : nullptr, state.context);
    return state;
  }

  void readModules() {
    for (const minidump::MappedModule& module : minidump::mappedModules(pid_)) {
      if (module.path[0] != '/') continue;  // the vDSO has no file to compare with
      paths_.push_back(module.path);
      headers_.push_back(module.header);
    }
    for (size_t i = 0; i < paths_.size(); ++i) modules_.push_back({headers_[i], paths_[i].c_str()});
  }

  pid_t pid_ = 0;
  int command_ = -1;
  std::vector<pid_t> seized_;
  std::vector<minidump::ThreadState> threads_;
  std::vector<std::string> paths_;
  std::vector<uint64_t> headers_;
  std::vector<minidump::ModuleInput> modules_;
  minidump::ExceptionInput exception_{};
  minidump::SystemFacts system_{};
  uint64_t debugRecord_ = 0, dynamic_ = 0;
};

}  // namespace zcrtest
