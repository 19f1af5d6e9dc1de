/*
 * Stores uploaded bytes as files named by their hash or build id, and keeps the rows that describe
 * them in one SQLite connection. A crash arrives through putFile, whose hashes go into addCrash;
 * setProcessed later attaches it to the group for its signature and records the build ids it
 * lacked. addDebugFile then pairs with crashesMissing, which finds the crashes worth processing
 * again. The methods that query or change rows hold mutex_ for their whole body, and it is not
 * recursive, so they must not call one another. File writes happen outside that lock, so a slow
 * disk sync does not hold up readers.
 */
#include "collector/Storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

using Json = nlohmann::json;

namespace collector {
namespace {

// One prepared statement, finalized at scope end.
class Statement {
 public:
  // A failed prepare leaves a null statement, which step() turns into SQLITE_ERROR. Callers can
  // therefore bind without checking and test just the result of step().
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  // Parameter positions start at 1, while the columns read below start at 0. SQLITE_TRANSIENT
  // makes SQLite copy the text at once, so binding a temporary such as the result of dump() works.
  Statement& bind(int at, const std::string& text) {
    sqlite3_bind_text(stmt_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int at, int64_t value) {
    sqlite3_bind_int64(stmt_, at, value);
    return *this;
  }
  // SQLITE_ROW or SQLITE_DONE; anything else is a failure.
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // Valid while the statement stands on a row, so it must be read before the next step(). The text
  // is fetched before its byte count because fetching may convert the value and change its length.
  // NULL becomes an empty string.
  std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(stmt_, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                               static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
  }
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so a lookup followed by an insert cannot have
  // another connection's write slip in between. When the lock cannot be had within the busy
  // timeout, ok() is false and nothing needs undoing.
  explicit Transaction(sqlite3* db) : db_(db) {
    ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // A COMMIT that fails leaves done_ false, so it is rolled back here too, and the shared
  // connection is free for the next BEGIN. Early returns in the callers rely on this.
  ~Transaction() {
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool ok() const { return ok_; }
  bool commit() {
    done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return done_;
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

// Run at each opening, so every statement has to tolerate what already exists; changing a column
// here does not alter a table made earlier. group_id stays NULL until setProcessed fills it. The
// UNIQUE and PRIMARY KEY constraints are what the INSERT OR IGNORE and ON CONFLICT statements
// below depend on.
const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS groups (
  id INTEGER PRIMARY KEY,
  signature TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS crashes (
  id INTEGER PRIMARY KEY,
  report_id TEXT NOT NULL UNIQUE,
  protocol TEXT NOT NULL,
  project TEXT NOT NULL,
  product TEXT NOT NULL, version TEXT NOT NULL, build TEXT NOT NULL,
  exception_type TEXT NOT NULL, email TEXT NOT NULL, comment TEXT NOT NULL,
  fields TEXT NOT NULL,
  files TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  group_id INTEGER REFERENCES groups(id),
  processed INTEGER NOT NULL DEFAULT 0,
  signature TEXT NOT NULL DEFAULT '',
  threads TEXT NOT NULL DEFAULT '[]');
CREATE INDEX IF NOT EXISTS crashes_by_group ON crashes(group_id, received_at, version);
CREATE INDEX IF NOT EXISTS crashes_unprocessed ON crashes(processed);
CREATE TABLE IF NOT EXISTS missing_debug_files (
  crash_id INTEGER NOT NULL REFERENCES crashes(id),
  build_id TEXT NOT NULL,
  PRIMARY KEY (crash_id, build_id));
CREATE TABLE IF NOT EXISTS debug_files (
  build_id TEXT PRIMARY KEY,
  debug_info INTEGER NOT NULL,
  executable INTEGER NOT NULL,
  received_at INTEGER NOT NULL);
)";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Makes one level, so the parent has to exist already. EEXIST counts as success, which lets
// callers ask for the same folder again.
bool makeFolder(const std::string& path) {
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Syncing a file does not cover its name in the folder; the folder needs its own fsync before a
// rename is sure to outlast a power loss.
bool syncFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

Json filesJson(const std::vector<StoredFile>& files) {
  Json out = Json::array();
  for (const auto& f : files) {
    out.push_back({{"kind", f.kind},
                   {"name", f.name},
                   {"contentType", f.contentType},
                   {"hash", f.hash},
                   {"size", f.size}});
  }
  return out;
}

// Reverses filesJson. Parsing is told not to throw, so text that is not JSON, or not an array,
// gives an empty list; a key missing from an entry gets its default.
std::vector<StoredFile> filesOf(const std::string& text) {
  std::vector<StoredFile> files;
  const Json list = Json::parse(text, nullptr, false);
  if (!list.is_array()) return files;
  for (const auto& f : list) {
    files.push_back(StoredFile{f.value("kind", ""), f.value("name", ""), f.value("contentType", ""),
                               f.value("hash", ""), f.value("size", uint64_t{0})});
  }
  return files;
}

// The newline matches the char(10) separator in kGroupColumns. Sorting compares characters, not
// numbers, so "1.10" comes before "1.9".
std::vector<std::string> splitVersions(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, '\n');) {
    if (!item.empty()) out.push_back(item);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Each byte becomes two digits, high half first: 0xA3 gives 163 >> 4 = 10, "a", then 163 & 15 = 3,
// "3". The 32-byte digest makes 64 characters, the length readFile insists on.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

std::unique_ptr<Storage> Storage::open(const std::string& folder, std::string& error) {
  std::unique_ptr<Storage> storage(new Storage());
  storage->folder_ = folder;
  // Parents come before their children, since makeFolder creates a single level.
  for (const std::string& sub : {folder, folder + "/files", folder + "/debug",
                                 folder + "/debug/.build-id", folder + "/tmp"}) {
    if (!makeFolder(sub)) {
      error = "cannot make the folder " + sub;
      return nullptr;
    }
  }
  // What an ended server was writing when it ended; nothing names it.
  if (DIR* dir = opendir((folder + "/tmp").c_str())) {
    while (const dirent* item = readdir(dir)) {
      // Skipping names that start with a dot leaves out "." and "..". This has to run before the
      // first writeDurably, whose unfinished files live in the same folder.
      if (item->d_name[0] != '.') ::unlink((folder + "/tmp/" + item->d_name).c_str());
    }
    closedir(dir);
  }
  const std::string path = folder + "/crashes.sqlite";
  if (sqlite3_open_v2(path.c_str(), &storage->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite normally hands back a handle even when opening fails, so the message can be read from
    // it, and the Storage destructor closes it on return.
    error = "cannot open " + path + ": " + sqlite3_errmsg(storage->db_);
    return nullptr;
  }
  // A lock held by another connection is waited for up to 5000 ms before a statement fails as
  // busy.
  sqlite3_busy_timeout(storage->db_, 5000);
  // FULL: a commit is on the disk before the upload is answered.
  if (!storage->exec("PRAGMA journal_mode=WAL") || !storage->exec("PRAGMA synchronous=FULL") ||
      !storage->exec("PRAGMA foreign_keys=ON") || !storage->exec(kSchema)) {
    error = "cannot set up " + path + ": " + sqlite3_errmsg(storage->db_);
    return nullptr;
  }
  return storage;
}

// Closing works only once every statement is finalized, which their scopes inside each method
// ensure. A null handle, left by an early failure in open, is a no-op.
Storage::~Storage() { sqlite3_close(db_); }

bool Storage::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Writes under tmp/, syncs, then renames, so a reader of `path` sees the old file or the complete
// new one, never a part. tmp/ sits in the same data folder because rename cannot cross file
// systems. The target's folder must exist. The process id and the atomic counter keep concurrent
// writers on separate temporary names.
bool Storage::writeDurably(const std::string& path, const std::string& bytes) {
  static std::atomic<uint64_t> written{0};
  const std::string temporary =
      folder_ + "/tmp/" + std::to_string(::getpid()) + "-" + std::to_string(++written);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
  // interrupted call is retried; any other error leaves `done` short and fails the check below.
  // Empty input skips the loop and yields an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // False here means the name may not be on the disk yet, although the file is already in place.
  return syncFolder(path.substr(0, path.rfind('/')));
}

// The first two digits become a subfolder, so "ab12..." is stored as files/ab/12..., which spreads
// the files over at most 256 folders.
std::string Storage::filePath(const std::string& hash) const {
  return folder_ + "/files/" + hash.substr(0, 2) + "/" + hash.substr(2);
}

std::optional<std::string> Storage::putFile(const std::string& bytes) {
  const std::string hash = sha256Hex(bytes);
  const std::string path = filePath(hash);
  struct stat facts {};
  // Equal content has an equal hash, so a file already there with the right size is not written
  // again. One of another size is replaced.
  if (::stat(path.c_str(), &facts) == 0 && static_cast<uint64_t>(facts.st_size) == bytes.size()) {
    return hash;
  }
  if (!makeFolder(folder_ + "/files/" + hash.substr(0, 2))) return std::nullopt;
  if (!writeDurably(path, bytes)) return std::nullopt;
  return hash;
}

std::optional<std::string> Storage::readFile(const std::string& hash) const {
  // The hash becomes part of a path, so anything but 64 lower-case hex digits is refused before
  // the disk is touched.
  if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  std::ifstream in(filePath(hash), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The files in `c.files` must have gone through putFile first, since only their hashes and
// descriptions are stored here. A repeated report id returns the earlier crash's id and leaves its
// row as it was.
std::optional<int64_t> Storage::addCrash(const NewCrash& c, bool& existed) {
  std::lock_guard<std::mutex> guard(mutex_);
  existed = false;
  Transaction transaction(db_);
  if (!transaction.ok()) return std::nullopt;
  {
    Statement find(db_, "SELECT id FROM crashes WHERE report_id = ?");
    find.bind(1, c.reportId);
    if (find.step() == SQLITE_ROW) {
      existed = true;
      return find.integer(0);
    }
  }
  Statement insert(db_,
                   "INSERT INTO crashes (report_id, protocol, project, product, version, build, "
                   "exception_type, email, comment, fields, files, received_at) "
                   "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
  insert.bind(1, c.reportId).bind(2, c.protocol).bind(3, c.project).bind(4, c.product);
  insert.bind(5, c.version).bind(6, c.build).bind(7, c.exceptionType).bind(8, c.email);
  insert.bind(9, c.comment);
  // Uploaded text may hold invalid UTF-8, on which dump throws by default; `replace` writes the
  // replacement character instead.
  insert.bind(10, c.fields.dump(-1, ' ', false, Json::error_handler_t::replace));
  insert.bind(11, filesJson(c.files).dump(-1, ' ', false, Json::error_handler_t::replace));
  insert.bind(12, c.receivedAtMs);
  if (insert.step() != SQLITE_DONE) return std::nullopt;
  // The last row id belongs to the connection, not the statement, so this is right only because
  // mutex_ keeps other inserts out.
  const int64_t id = sqlite3_last_insert_rowid(db_);
  if (!transaction.commit()) return std::nullopt;
  return id;
}

std::optional<int64_t> Storage::crashIdOf(const std::string& reportId) {
  std::lock_guard<std::mutex> guard(mutex_);
  Statement find(db_, "SELECT id FROM crashes WHERE report_id = ?");
  find.bind(1, reportId);
  if (find.step() != SQLITE_ROW) return std::nullopt;
  return find.integer(0);
}

std::optional<Crash> Storage::crash(int64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  Statement q(db_,
              "SELECT report_id, protocol, project, product, version, build, exception_type, "
              "email, comment, fields, files, received_at, COALESCE(group_id, 0), processed, "
              "signature, threads FROM crashes WHERE id = ?");
  q.bind(1, id);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  Crash c;
  c.id = id;
  c.reportId = q.text(0);
  c.protocol = q.text(1);
  c.project = q.text(2);
  c.product = q.text(3);
  c.version = q.text(4);
  c.build = q.text(5);
  c.exceptionType = q.text(6);
  c.email = q.text(7);
  c.comment = q.text(8);
  c.fields = Json::parse(q.text(9), nullptr, false);
  c.files = filesOf(q.text(10));
  c.receivedAtMs = q.integer(11);
  // COALESCE in the query turns the NULL of an unprocessed crash into 0.
  c.group = q.integer(12);
  c.processed = q.integer(13) != 0;
  c.signature = q.text(14);
  c.threads = Json::parse(q.text(15), nullptr, false);
  // Text that fails to parse yields a discarded value, which is not an array either, so callers
  // can iterate over threads in every case.
  if (!c.threads.is_array()) c.threads = Json::array();
  return c;
}

std::vector<int64_t> Storage::unprocessed() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<int64_t> ids;
  Statement q(db_, "SELECT id FROM crashes WHERE processed = 0 ORDER BY id");
  while (q.step() == SQLITE_ROW) ids.push_back(q.integer(0));
  return ids;
}

// May be run again for the same crash: the new signature, threads and missing ids replace the old
// ones. All of it is one transaction, so a failure midway leaves the crash with its earlier result
// and, if it had none, still listed by unprocessed().
bool Storage::setProcessed(int64_t id, const std::string& signature, const Json& threads,
                           const std::vector<std::string>& missingBuildIds) {
  std::lock_guard<std::mutex> guard(mutex_);
  Transaction transaction(db_);
  if (!transaction.ok()) return false;
  {
    // Ignoring the duplicate and then selecting by signature gives the group's id whether it was
    // just made or existed before; the last insert id would be wrong in the second case.
    Statement add(db_, "INSERT OR IGNORE INTO groups (signature) VALUES (?)");
    add.bind(1, signature);
    if (add.step() != SQLITE_DONE) return false;
  }
  int64_t group = 0;
  {
    Statement find(db_, "SELECT id FROM groups WHERE signature = ?");
    find.bind(1, signature);
    if (find.step() != SQLITE_ROW) return false;
    group = find.integer(0);
  }
  {
    Statement update(db_,
                     "UPDATE crashes SET group_id = ?, processed = 1, signature = ?, threads = ? "
                     "WHERE id = ?");
    update.bind(1, group).bind(2, signature);
    update.bind(3, threads.dump(-1, ' ', false, Json::error_handler_t::replace)).bind(4, id);
    if (update.step() != SQLITE_DONE) return false;
  }
  {
    // Ids from an earlier run are dropped first, or crashesMissing would go on returning this
    // crash for files it no longer lacks.
    Statement clear(db_, "DELETE FROM missing_debug_files WHERE crash_id = ?");
    clear.bind(1, id);
    if (clear.step() != SQLITE_DONE) return false;
  }
  for (const auto& buildId : missingBuildIds) {
    Statement add(db_, "INSERT OR IGNORE INTO missing_debug_files (crash_id, build_id) VALUES (?,?)");
    add.bind(1, id).bind(2, buildId);
    if (add.step() != SQLITE_DONE) return false;
  }
  return transaction.commit();
}

std::vector<int64_t> Storage::crashesMissing(const std::string& buildId) {
  std::lock_guard<std::mutex> guard(mutex_);
  // 32 hex digits are 16 bytes. A 40-digit id is cut to its first 32, and a 16-digit one gets 16
  // zeros appended, so a crash recorded with either the whole id or the 16-byte form matches.
  // DISTINCT keeps a crash that has both from being listed twice.
  std::string padded = buildId.substr(0, 32);
  padded.resize(32, '0');
  std::vector<int64_t> ids;
  Statement q(db_,
              "SELECT DISTINCT crash_id FROM missing_debug_files WHERE build_id = ? OR "
              "build_id = ? ORDER BY crash_id");
  q.bind(1, buildId).bind(2, padded);
  while (q.step() == SQLITE_ROW) ids.push_back(q.integer(0));
  return ids;
}

namespace {
// The join leaves out groups without crashes, such as one whose crashes all moved to other
// signatures. Callers must append GROUP BY, and the column order must match groupOf. The distinct
// versions come from an inner SELECT because SQLite's GROUP_CONCAT does not accept DISTINCT
// together with a separator.
constexpr const char* kGroupColumns =
    "SELECT g.id, g.signature, COUNT(c.id), MIN(c.received_at), MAX(c.received_at), "
    "(SELECT GROUP_CONCAT(v, char(10)) FROM (SELECT DISTINCT version AS v FROM crashes "
    "WHERE group_id = g.id)) FROM groups g JOIN crashes c ON c.group_id = g.id ";

Group groupOf(const Statement& q) {
  Group g;
  g.id = q.integer(0);
  g.signature = q.text(1);
  g.count = q.integer(2);
  g.firstSeenMs = q.integer(3);
  g.lastSeenMs = q.integer(4);
  g.versions = splitVersions(q.text(5));
  return g;
}
}  // namespace

std::vector<Group> Storage::groups() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Group> out;
  // The joined string lives until the end of this declaration, which is long enough because SQLite
  // keeps what it needs from the SQL once it is prepared.
  Statement q(db_, (std::string(kGroupColumns) +
                    "GROUP BY g.id ORDER BY COUNT(c.id) DESC, MAX(c.received_at) DESC")
                       .c_str());
  while (q.step() == SQLITE_ROW) out.push_back(groupOf(q));
  return out;
}

std::optional<Group> Storage::group(int64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Without GROUP BY the aggregates would return one row of NULLs and a zero count for an unknown
  // id; with it there is no row, hence nullopt.
  Statement q(db_, (std::string(kGroupColumns) + "WHERE g.id = ? GROUP BY g.id").c_str());
  q.bind(1, id);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return groupOf(q);
}

std::vector<Crash> Storage::crashesOf(int64_t group, int64_t limit, int64_t offset) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Crash> out;
  Statement q(db_,
              "SELECT id, report_id, product, version, build, exception_type, received_at, "
              "signature, comment != '' FROM crashes WHERE group_id = ? "
              "ORDER BY received_at DESC, id DESC LIMIT ? OFFSET ?");
  // With limit 50 and offset 100 this gives the 101st to 150th newest. The id breaks ties between
  // equal times, so the order stays the same from page to page.
  q.bind(1, group).bind(2, limit).bind(3, offset);
  while (q.step() == SQLITE_ROW) {
    Crash c;
    c.id = q.integer(0);
    c.reportId = q.text(1);
    c.product = q.text(2);
    c.version = q.text(3);
    c.build = q.text(4);
    c.exceptionType = q.text(5);
    c.receivedAtMs = q.integer(6);
    c.signature = q.text(7);
    // Just a mark that a comment exists; the text itself comes from crash().
    c.comment = q.integer(8) ? "yes" : "";
    c.group = group;
    // Holds without reading the column, because setProcessed sets group_id and processed in the
    // same UPDATE.
    c.processed = true;
    out.push_back(std::move(c));
  }
  return out;
}

std::string Storage::debugInfoPath(const std::string& buildId) const {
  return executablePath(buildId) + ".debug";
}

// An id "abcdef" gives .build-id/ab/cdef, and debugInfoPath adds ".debug" to that. The id needs at
// least two characters, since substr(2) throws on a shorter one.
std::string Storage::executablePath(const std::string& buildId) const {
  return folder_ + "/debug/.build-id/" + buildId.substr(0, 2) + "/" + buildId.substr(2);
}

// A file with both parts is written twice, once under each name. The writes come before the row,
// so a failure leaves at most a file without its row, and adding it again overwrites that file.
bool Storage::addDebugFile(const std::string& buildId, const std::string& bytes, bool debugInfo,
                           bool executable) {
  if (!makeFolder(folder_ + "/debug/.build-id/" + buildId.substr(0, 2))) return false;
  if (debugInfo && !writeDurably(debugInfoPath(buildId), bytes)) return false;
  if (executable && !writeDurably(executablePath(buildId), bytes)) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  Transaction transaction(db_);
  if (!transaction.ok()) return false;
  // A second file for the id adds what it has (a split .debug, then the stripped executable).
  Statement upsert(db_,
                   "INSERT INTO debug_files (build_id, debug_info, executable, received_at) "
                   "VALUES (?,?,?,?) ON CONFLICT(build_id) DO UPDATE SET "
                   "debug_info = MAX(debug_info, excluded.debug_info), "
                   "executable = MAX(executable, excluded.executable), "
                   "received_at = excluded.received_at");
  // MAX keeps a flag once it is set: a row with 1, 0 that meets 0, 1 ends as 1, 1. The received
  // time is that of the latest file.
  upsert.bind(1, buildId).bind(2, int64_t{debugInfo}).bind(3, int64_t{executable});
  upsert.bind(4, nowMs());
  if (upsert.step() != SQLITE_DONE) return false;
  return transaction.commit();
}

// Answers from the row alone, without looking at the disk; nullopt means no file was recorded for
// exactly this id, with no 16-byte matching as in crashesMissing.
std::optional<DebugFileRow> Storage::debugFile(const std::string& buildId) {
  std::lock_guard<std::mutex> guard(mutex_);
  Statement q(db_, "SELECT debug_info, executable FROM debug_files WHERE build_id = ?");
  q.bind(1, buildId);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return DebugFileRow{buildId, q.integer(0) != 0, q.integer(1) != 0};
}

}  // namespace collector
