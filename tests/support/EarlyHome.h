// For unit tests that call the library in their own process: gives the process a fresh $HOME,
// with the debug-log marker in it, before any static initialiser of the library runs (the
// library's load-time setup logs, and the first log call fixes whether logging is on). Include
// it in exactly one source file of a test executable. The folder is removed at exit.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zcrtest {

inline std::string& earlyHome() {
  static std::string home;
  return home;
}

// The library's "CRClient" debug log of this process, as "[LEVEL] message" per line.
inline std::vector<std::string> clientLogMessages() {
  std::vector<std::string> messages;
  std::ifstream in(earlyHome() + "/Library/Logs/Zelto/CrDebugLogs/CRLog-CRClient-" +
                   std::to_string(getpid()) + ".txt");
  std::string line;
  while (std::getline(in, line)) {
    auto level = line.find(']');
    auto value = line.find(" | VALUE:");
    auto detail = line.rfind(" | DETAIL:");
    if (level == std::string::npos || value == std::string::npos || detail == std::string::npos ||
        detail < value)
      continue;
    messages.push_back(line.substr(0, level + 1) + " " + line.substr(value + 9, detail - value - 9));
  }
  return messages;
}

// Log lines written since `from` lines.
inline std::vector<std::string> clientLogSince(std::size_t from) {
  std::vector<std::string> all = clientLogMessages();
  if (from >= all.size()) return {};
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

namespace detail {
inline void removeEarlyHome() {
  std::error_code ignored;
  if (!earlyHome().empty() && std::getenv("ZCR_TEST_KEEP") == nullptr)
    std::filesystem::remove_all(earlyHome(), ignored);
}
}  // namespace detail

}  // namespace zcrtest

// Priority 101 runs before every initialiser of default priority, the library's included.
__attribute__((constructor(101))) static void zcrTestEarlyHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zcr-home-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  zcrtest::earlyHome() = buffer.data();
  setenv("HOME", buffer.data(), 1);
  std::filesystem::create_directories(zcrtest::earlyHome() + "/Library/Logs/Zelto/CrDebugLogs");
  std::ofstream(zcrtest::earlyHome() + "/Library/Logs/Zelto/CrDebugLogs/generatecrlogornot.txt");
  std::atexit(zcrtest::detail::removeEarlyHome);
}
