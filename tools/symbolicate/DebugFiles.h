// Finding the debug file of an image by its build id, in this order: the folders given on the
// command line (the .build-id/xx/rest.debug layout, or any ELF file in them whose build id
// matches), the system's /usr/lib/debug, the image's own file when it still has its debug
// information, then the debuginfod servers of DEBUGINFOD_URLS through libdebuginfod and its
// cache. A file is used only when its own build id is the one asked for.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace symbolicate {

// The build id an image is known by: whole (from the image record or a minidump) or only the
// report's 16 bytes, in lower-case hex.
struct BuildId {
  std::string hex;
  bool whole = false;
  // Whether a file's whole build id (lower-case hex) is this one.
  bool matches(const std::string& fileId) const;
};

// What an ELF file says about itself; nullopt when it is no readable ELF file.
struct ElfFacts {
  std::string buildId;        // lower-case hex, "" when it has none
  bool hasDebugInfo = false;  // a .debug_info section with contents
};
std::optional<ElfFacts> readElfFacts(const std::string& path);

struct DebugFile {
  std::string path;
  std::string buildId;  // the file's whole build id
  std::string from;     // where it was found, for messages
};

// A file that was found under the id but carries another build id (never used).
struct Mismatch {
  std::string path;
  std::string fileId;  // "" when the file is no readable ELF file
};

class DebugFinder {
 public:
  // `systemFolder` "" skips the system's folder; `imageFiles` false skips the images' own files.
  DebugFinder(std::vector<std::string> folders, std::string systemFolder, bool imageFiles = true);
  ~DebugFinder();
  DebugFinder(const DebugFinder&) = delete;
  DebugFinder& operator=(const DebugFinder&) = delete;

  // The debug file for an image; `imagePath` is the image's path in the report (used only when
  // the file there has the build id and its debug information). Files found under the id with
  // another build id are added to `mismatches`.
  std::optional<DebugFile> find(const BuildId& id, const std::string& imagePath,
                                std::vector<Mismatch>& mismatches);

 private:
  std::optional<DebugFile> inBuildIdLayout(const std::string& root, const BuildId& id,
                                           const std::string& from,
                                           std::vector<Mismatch>& mismatches);
  std::optional<DebugFile> inFolderFiles(const std::string& folder, const BuildId& id);
  std::optional<DebugFile> fromDebuginfod(const BuildId& id, std::vector<Mismatch>& mismatches);

  std::vector<std::string> folders_;
  std::string systemFolder_;
  bool imageFiles_ = true;
  // Per folder, the ELF files with debug information in it by their build ids (made on first use).
  std::map<std::string, std::map<std::string, std::string>> indexes_;
  struct Debuginfod;
  std::unique_ptr<Debuginfod> debuginfod_;
};

}  // namespace symbolicate
