// Every kept input of every fuzz target, fed to the target as the fuzzer would: the inputs that
// once found a fault (regressions/<target>/) and the seed corpus (corpus/<target>/). One test
// per target, each in its own process; a crash or a sanitizer's report fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> targetNames() {
  std::vector<std::string> names;
  for (const auto& [name, target] : zcrfuzz::targets()) names.push_back(name);
  return names;
}

class FuzzRegressions : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzRegressions, KeptInputsRunCleanly) {
  const auto target = zcrfuzz::targets().at(GetParam());
  std::vector<fs::path> inputs;
  for (const char* kind : {"regressions", "corpus"}) {
    const fs::path folder = fs::path(ZCR_FUZZ_SOURCE_DIR) / kind / GetParam();
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  EXPECT_FALSE(inputs.empty()) << "no kept inputs for " << GetParam();
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.string());
    std::ifstream in(input, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    EXPECT_EQ(target(bytes.data(), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, ::testing::ValuesIn(targetNames()),
                         [](const auto& target) { return target.param; });

}  // namespace
