// Names of code addresses in another process, read from outside through elfutils' libdwfl: the
// images its memory map lists, their symbol tables, and their separate debug files where
// installed. libdw is loaded by the first use, so a process that never asks never maps it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class ProcessSymbols {
 public:
  // The images of process `pid` as its /proc/<pid>/maps lists them now; nothing when libdw is
  // not installed or the map cannot be read (the process is gone, or not ours to read).
  static std::unique_ptr<ProcessSymbols> of(int pid);
  ~ProcessSymbols();
  ProcessSymbols(const ProcessSymbols&) = delete;
  ProcessSymbols& operator=(const ProcessSymbols&) = delete;

  // The name of the symbol that holds `address`, as the image spells it; nothing when no image
  // or symbol holds it.
  std::optional<std::string> symbolAt(uint64_t address) const;

 private:
  struct Session;
  explicit ProcessSymbols(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

}  // namespace platform
