// The spawn attributes of every child the library and its capture framework start: an empty
// signal mask and every signal at its default action, whatever the spawning thread blocks or
// ignores (the C library's two reserved signals excepted: its spawn keeps them ignored). A
// setter may run on a thread that blocks signals, and blocked or ignored signals would otherwise
// pass into the child. Header only, so that the capture framework, which links nothing of the
// platform layer, starts its CrashHandler alike.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace platform {

class DefaultSignalSpawnAttributes {
 public:
  DefaultSignalSpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultSignalSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  DefaultSignalSpawnAttributes(const DefaultSignalSpawnAttributes&) = delete;
  DefaultSignalSpawnAttributes& operator=(const DefaultSignalSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace platform
