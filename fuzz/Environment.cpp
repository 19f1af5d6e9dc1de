// Every program that runs fuzz targets gets a home folder of its own before any static
// initialiser of the library runs (its load-time setup makes ~/Library and decides whether the
// debug log is on). There is no debug-log marker in it, so the log stays off. Its folder is on
// /dev/shm where that can be written (the targets write small files for nearly every input), or
// under $ZCR_FUZZ_TMP when that is set.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"

namespace {

std::string& home() {
  static std::string folder;
  return folder;
}

void removeHome() {
  std::error_code ignored;
  if (!home().empty()) std::filesystem::remove_all(home(), ignored);
}

}  // namespace

// Priority 101 runs before every initialiser of default priority, the library's included.
__attribute__((constructor(101))) static void zcrFuzzHome() {
  const char* chosen = std::getenv("ZCR_FUZZ_TMP");
  const char* base = chosen && *chosen               ? chosen
                     : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                     : "/tmp";
  std::string pattern = std::string(base) + "/zcr-fuzz-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  home() = buffer.data();
  setenv("HOME", buffer.data(), 1);
  std::atexit(removeHome);
}

namespace zcrfuzz {

std::string scratchFolder(const std::string& name) {
  const std::string folder = home() + "/" + name;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directories(folder);
  return folder;
}

std::vector<std::string_view> lines(const uint8_t* data, size_t size, size_t count) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (size_t i = 0; i < count; ++i) {
    const size_t end = rest.find('\n');
    pieces.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  pieces.push_back(rest);
  return pieces;
}

std::string stretched(const uint8_t* data, size_t size) {
  constexpr size_t kMost = 256 << 10;
  std::string out;
  for (size_t i = 0; i < size && out.size() < kMost; ++i) {
    if (data[i] == 0x01 && !out.empty() && i + 1 < size) {
      out.append(std::min<size_t>(size_t{data[i + 1]} * 512, kMost - out.size()), out.back());
      ++i;
    } else {
      out += static_cast<char>(data[i]);
    }
  }
  return out;
}

}  // namespace zcrfuzz
