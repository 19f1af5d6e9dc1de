// A fresh folder in the system's temporary folder for one test, removed with the object (kept
// when ZCR_TEST_KEEP is set, as scenarios keep theirs).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zcrtest {

class TemporaryFolder {
 public:
  // "<temporary folder>/<prefix>-XXXXXX".
  explicit TemporaryFolder(const std::string& prefix) {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder for " + prefix);
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (std::getenv("ZCR_TEST_KEEP") == nullptr) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  // Makes the folder this process's $HOME.
  void becomeHome() const { setenv("HOME", path_.c_str(), 1); }

 private:
  std::string path_;
};

}  // namespace zcrtest
