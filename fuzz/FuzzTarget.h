// Fuzz targets: each is a function of some bytes that must neither crash nor hang, whatever the
// bytes (a sanitizer's report counts as a crash). Built for libFuzzer (ZCR_LIBFUZZER), a target
// is its program's LLVMFuzzerTestOneInput; otherwise the targets register by name, for the test
// that feeds every kept input to each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zcrfuzz {

using Target = int (*)(const uint8_t* data, size_t size);

inline std::map<std::string, Target>& targets() {
  static std::map<std::string, Target> all;
  return all;
}
inline bool add(const char* name, Target target) {
  targets()[name] = target;
  return true;
}

// A fresh folder for one target's files, under the process's own home (see Environment.cpp).
std::string scratchFolder(const std::string& name);

// The input cut at its first `count` line feeds: `count` lines, then the rest (empty pieces for
// what the input lacks).
std::vector<std::string_view> lines(const uint8_t* data, size_t size, size_t count);

// The input with its stretches written out, so a few bytes stand for lines and nestings far
// longer than the fuzzer's inputs: a byte 0x01 and a count n repeat the byte before them n * 512
// times more (a 0x01 first, or at the end, stands for itself). At most 256 KiB.
std::string stretched(const uint8_t* data, size_t size);

}  // namespace zcrfuzz

#ifdef ZCR_LIBFUZZER
#define ZCR_FUZZ_TARGET(name)                                               \
  static int zcrFuzz_##name(const uint8_t* data, size_t size);              \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    return zcrFuzz_##name(data, size);                                      \
  }                                                                         \
  static int zcrFuzz_##name(const uint8_t* data, size_t size)
#else
#define ZCR_FUZZ_TARGET(name)                                                                    \
  static int zcrFuzz_##name(const uint8_t* data, size_t size);                                   \
  [[maybe_unused]] static const bool zcrFuzzAdded_##name = zcrfuzz::add(#name, &zcrFuzz_##name); \
  static int zcrFuzz_##name(const uint8_t* data, size_t size)
#endif
