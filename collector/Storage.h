// What the crash server keeps, all under its data folder: a SQLite database (WAL, each write one
// transaction) for crashes, groups and debug files, the uploaded files by their SHA-256 under
// files/, and the debug files by build id under debug/.build-id/ (the layout debuggers read).
// A file is written and synced under a temporary name, then renamed, before the row naming it
// is committed, so an answered upload survives the server's end at any point.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace collector {

struct StoredFile {
  std::string kind;  // "report", "minidump", "log", "attachment"
  std::string name;  // the file name the upload gave (shown, never used as a path)
  std::string contentType;
  std::string hash;  // SHA-256, lower-case hex
  uint64_t size = 0;
};

// A crash as received, before processing.
struct NewCrash {
  std::string reportId;  // lower-case hex without dashes
  std::string protocol;  // "form" or "envelope"
  std::string project;   // the envelope's project, "" for the form
  std::string product, version, build, exceptionType, email, comment;
  nlohmann::json fields = nlohmann::json::object();  // every text field as received
  int64_t receivedAtMs = 0;
  std::vector<StoredFile> files;
};

struct Crash : NewCrash {
  int64_t id = 0;
  int64_t group = 0;  // 0 until processed
  bool processed = false;
  std::string signature;
  nlohmann::json threads = nlohmann::json::array();  // processing's result
};

struct Group {
  int64_t id = 0;
  std::string signature;
  int64_t count = 0;
  std::vector<std::string> versions;
  int64_t firstSeenMs = 0, lastSeenMs = 0;
};

struct DebugFileRow {
  std::string buildId;
  bool debugInfo = false;  // serves /debuginfo
  bool executable = false;  // serves /executable
};

class Storage {
 public:
  // Opens (creating) the database and folders in `folder`; nullptr with `error` set when it cannot.
  static std::unique_ptr<Storage> open(const std::string& folder, std::string& error);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const std::string& folder() const { return folder_; }
  // Writes the bytes under their hash (once) and returns the hash; nullopt when it cannot.
  std::optional<std::string> putFile(const std::string& bytes);
  std::optional<std::string> readFile(const std::string& hash) const;
  std::string filePath(const std::string& hash) const;

  // The crash's id; `existed` is set when the report id was stored before (nothing is added then).
  std::optional<int64_t> addCrash(const NewCrash& crash, bool& existed);
  std::optional<int64_t> crashIdOf(const std::string& reportId);
  std::optional<Crash> crash(int64_t id);
  std::vector<int64_t> unprocessed();
  // Stores processing's result and puts the crash in its signature's group; `missingBuildIds`
  // are the images left unnamed for want of a debug file.
  bool setProcessed(int64_t id, const std::string& signature, const nlohmann::json& threads,
                    const std::vector<std::string>& missingBuildIds);
  // The crashes that lacked a debug file this build id (whole, or its first 16 bytes) gives.
  std::vector<int64_t> crashesMissing(const std::string& buildId);

  std::vector<Group> groups();
  std::optional<Group> group(int64_t id);
  // Newest first, without their threads: `limit` of them after the `offset` newest.
  std::vector<Crash> crashesOf(int64_t group, int64_t limit, int64_t offset = 0);

  // Places a debug file (already checked: an ELF file with this build id) in the build-id
  // layout; `executable` when it has the code, `debugInfo` when it has DWARF.
  bool addDebugFile(const std::string& buildId, const std::string& bytes, bool debugInfo,
                    bool executable);
  std::optional<DebugFileRow> debugFile(const std::string& buildId);
  std::string debugFolder() const { return folder_ + "/debug"; }
  // The layout's paths: .build-id/xx/rest.debug and .build-id/xx/rest.
  std::string debugInfoPath(const std::string& buildId) const;
  std::string executablePath(const std::string& buildId) const;

 private:
  Storage() = default;
  bool exec(const char* sql);
  bool writeDurably(const std::string& path, const std::string& bytes);

  std::string folder_;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

// Lower-case hex SHA-256 of the bytes.
std::string sha256Hex(const std::string& bytes);

}  // namespace collector
