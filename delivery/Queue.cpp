// The delivery queue's entries, lock, enqueue and pruning.
#include "delivery/Queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <set>

#include "platform/storage/Files.h"
#include "platform/text/Uuid.h"

namespace delivery {

namespace {

// Stores reports awaiting delivery as JSON files in one folder, with a ledger of report paths
// beside them. Enqueueing looks through entries and ledger, writes the entry, records the report
// and prunes, all under one hold of the queue lock. Updates take that lock themselves, while the
// functions ending in "Locked" count on the caller to hold it. Listing and the search for due
// entries take no lock, so an entry may have changed by the time a caller acts on it. Every entry
// read passes the same type check first.
bool isEntryName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.size() > 5 &&
         name.compare(name.size() - 5, 5, ".json") == 0;
}

std::vector<std::string> entryNames() {
  std::vector<std::string> names;
  DIR* dir = opendir(queueFolder().c_str());
  if (dir == nullptr) return names;
  while (const dirent* item = readdir(dir)) {
    if (isEntryName(item->d_name)) names.emplace_back(item->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// An entry without a creation time counts as made in 1970: it sorts first, and pruning finds it
// too old.
int64_t createdOf(const Json& entry) {
  const auto found = entry.find("created");
  return found != entry.end() && found->is_number_integer() ? found->get<int64_t>() : 0;
}

// The ledger grows by a line per report; past this many lines the lines of reports that are
// gone are dropped.
constexpr size_t kLedgerTidyLines = 512;
constexpr size_t kLedgerLimit = 4 << 20;

std::string ledgerPath() { return queueFolder() + "/.queued"; }

// No readable ledger and an empty one are different answers: the scan for unqueued reports handles
// a queue without a ledger separately. "a\n\nb\nc" gives a and b.
std::optional<std::vector<std::string>> readLedger() {
  std::vector<std::string> lines;
  const auto text = platform::readRegularFile(ledgerPath(), kLedgerLimit);
  if (!text) return std::nullopt;
  size_t from = 0;
  while (from < text->size()) {
    const size_t end = text->find('\n', from);
    if (end == std::string::npos) break;  // a line cut short by a failed write names nothing
    // Empty lines are expected: the scan adds an empty report just to make the ledger exist.
    if (end > from) lines.push_back(text->substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

std::vector<std::string> ledgerLines() { return readLedger().value_or(std::vector<std::string>()); }

// An unreadable entry is not pending, so pruning may remove it to make room.
bool isPending(const std::optional<Json>& entry) {
  return entry && entry->value("state", "") == "pending";
}

}  // namespace

// A line cut short by an earlier failed write is ended first, so it cannot run into this one.
void addToLedgerLocked(const std::string& report) {
  auto lines = ledgerLines();
  if (lines.size() >= kLedgerTidyLines) {
    std::string kept;
    for (const auto& line : lines) {
      struct stat info {};
      // lstat asks about the path itself, so a link still counts as present when its target is
      // gone.
      if (lstat(line.c_str(), &info) == 0) kept += line + "\n";
    }
    kept += report + "\n";
    // The new report is already in the rewritten text, so success ends here; after a failed
    // rewrite the plain append below still records it.
    if (platform::writeFileAtomically(ledgerPath(), kept, 0644)) return;
  }
  // Opened for reading too, because the last byte is checked below. A link at the path makes the
  // open fail, and anything but a regular file is passed over after fstat.
  const int fd = open(ledgerPath().c_str(),
                      O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat info {};
  std::string line = report + "\n";
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // A daemon running as root keeps the queue the user's.
    platform::giveToFolderOwner(fd, queueFolder());
    // Starting from a newline means that an empty file or a failed read adds no extra one. With 10
    // bytes in the file, the byte at offset 9 is examined.
    char last = '\n';
    if (info.st_size > 0 && pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
      line.insert(line.begin(), '\n');
    }
    platform::writeAll(fd, line);
  }
  close(fd);
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Second 0 gives "1970-01-01T00:00:00Z". The fixed-width fields let recordLastCrash compare two
// such texts instead of times.
std::string utcText(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string queueFolder() {
  const std::string folder = platform::expandTilde("~/Library/Logs/Zelto/Delivery");
  platform::createDirectories(folder);
  return folder;
}

// The path comes from queueFolder(), which tries to create the folder before the lock file is
// needed. Construction reports no failure, so callers must ask locked().
QueueLock::QueueLock() : lock_(queueFolder() + "/.lock") {}

std::string entryPath(const std::string& id) { return queueFolder() + "/" + id + ".json"; }

std::optional<Json> readEntry(const std::string& path) {
  // Entries are small; anything huge or not a regular file is no entry of ours.
  const auto bytes = platform::readRegularFile(path, 1 << 20);
  if (!bytes) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which the next line
  // rejects.
  Json entry = Json::parse(*bytes, nullptr, false);
  if (entry.is_discarded() || !entry.is_object()) return std::nullopt;
  // Readers take the fields by their types: an entry whose fields have others is no entry.
  auto is = [&](const char* key, auto test, bool required) {
    const auto found = entry.find(key);
    return found == entry.end() ? !required : test(*found);
  };
  const auto string = [](const Json& v) { return v.is_string(); };
  const auto integer = [](const Json& v) { return v.is_number_integer(); };
  const auto object = [](const Json& v) { return v.is_object(); };
  // enqueue writes null where a report has no minidump or image record.
  const auto stringOrNull = [](const Json& v) { return v.is_string() || v.is_null(); };
  const auto strings = [](const Json& v) {
    if (!v.is_array()) return false;
    for (const auto& item : v) {
      if (!item.is_string()) return false;
    }
    return true;
  };
  if (!is("state", string, true) || !is("report", string, true) || !is("id", string, false) ||
      !is("kind", string, false) || !is("fields", object, false) || !is("host", object, false) ||
      !is("attempts", integer, false) || !is("nextAttempt", integer, false) ||
      !is("created", integer, false) || !is("minidump", stringOrNull, false) ||
      !is("images", stringOrNull, false) || !is("logs", strings, false) ||
      !is("serverId", stringOrNull, false)) {
    return std::nullopt;
  }
  return entry;
}

bool writeEntry(const std::string& path, const Json& entry) {
  // By default dump throws on bytes that are not valid UTF-8, which a file path may contain; here
  // they are replaced and the entry is still written.
  return platform::writeFileAtomically(
      path, entry.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", 0644);
}

std::vector<std::string> listEntries() {
  std::vector<std::pair<int64_t, std::string>> dated;
  const std::string folder = queueFolder();
  for (const auto& name : entryNames()) {
    const std::string path = folder + "/" + name;
    const auto entry = readEntry(path);
    // Unreadable entries stay in the list, dated 0, so that pruning can reach them.
    dated.emplace_back(entry ? createdOf(*entry) : 0, path);
  }
  std::sort(dated.begin(), dated.end());
  std::vector<std::string> paths;
  for (auto& [created, path] : dated) paths.push_back(std::move(path));
  return paths;
}

std::optional<std::vector<std::string>> queuedReports() { return readLedger(); }

void pruneLocked(int64_t now) {
  const auto paths = listEntries();  // oldest first
  // Tracks how many entries remain, so removal for room stops at the limit: of 33 recent entries
  // with the two oldest pending, the third, fourth and fifth go.
  size_t left = paths.size();
  for (const auto& path : paths) {
    const auto entry = readEntry(path);
    // Age applies to pending entries as well. One exactly 30 days old stays; a second later it
    // goes.
    const bool tooOld = entry && createdOf(*entry) + kMaxAgeSeconds < now;
    const bool forRoom = left > kMaxEntries && !isPending(entry);
    if (!tooOld && !forRoom) continue;
    platform::removeItem(path);
    // Logs gathered for the entry live beside it, named after its id.
    platform::removeItem(path.substr(0, path.size() - 5) + ".logs");
    --left;
  }
}

std::optional<Enqueued> enqueue(const NewEntry& report, int64_t now) {
  QueueLock lock;
  if (!lock.locked()) return std::nullopt;
  const auto ledger = ledgerLines();
  const bool inLedger = std::find(ledger.begin(), ledger.end(), report.report) != ledger.end();
  // Entries are searched before the ledger's answer is used, so a report found in both returns its
  // entry's path rather than an empty one.
  for (const auto& path : listEntries()) {
    const auto entry = readEntry(path);
    if (entry && entry->value("report", "") == report.report) {
      // An entry from before the ledger: recorded now, so scans stop asking.
      if (!inLedger) addToLedgerLocked(report.report);
      return Enqueued{path, false, report.report};
    }
  }
  if (inLedger) return Enqueued{std::string(), false, report.report};
  const auto id = platform::newUuidString();
  if (!id) return std::nullopt;
  Json fields = report.fields;
  // The sent fields carry the same id that names the entry and its file.
  fields["report_id"] = *id;
  // Pending with nextAttempt set to now, the entry is due at once.
  const Json entry = {
      {"id", *id},
      {"report", report.report},
      {"minidump", report.minidump ? Json(*report.minidump) : Json(nullptr)},
      {"images", report.images ? Json(*report.images) : Json(nullptr)},
      {"logs", Json::array()},
      {"kind", report.kind},
      {"fields", fields},
      {"host", report.host},
      {"state", "pending"},
      {"attempts", 0},
      {"nextAttempt", now},
      {"created", now},
      {"serverId", nullptr},
  };
  const std::string path = entryPath(*id);
  // The entry is written before the ledger line. The other way round, a failed write would leave
  // the report recorded without an entry, and later calls would take it for one already pruned.
  if (!writeEntry(path, entry)) return std::nullopt;
  addToLedgerLocked(report.report);
  pruneLocked(now);
  return Enqueued{path, true, report.report};
}

bool updateEntry(const std::string& path, const std::function<bool(Json&)>& change) {
  QueueLock lock;
  if (!lock.locked()) return false;
  auto entry = readEntry(path);
  if (!entry) return false;
  // As with the preference list, a callback that changes nothing is a success without a write.
  if (!change(*entry)) return true;
  return writeEntry(path, *entry);
}

std::string stableNameOf(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  // Lock files and application records are named by this value, so changing either constant would
  // make processes disagree on those names. The cast keeps bytes above 127 from being
  // sign-extended where char is signed.
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char name[17];
  // Fills from the right, four bits at a time: a hash of 0x1a gives fourteen zeros and then "1a".
  for (int i = 15; i >= 0; --i, hash >>= 4) name[i] = "0123456789abcdef"[hash & 15];
  name[16] = '\0';
  return name;
}

std::string sendLockPath(const std::string& crashReporter) {
  if (crashReporter.empty()) return queueFolder() + "/.send.lock";
  // Resolving links first gives one crash reporter the same lock by whichever route it is reached.
  // A path that cannot be resolved is used as given.
  char* real = realpath(crashReporter.c_str(), nullptr);
  const std::string path = real != nullptr ? real : crashReporter;
  std::free(real);
  return queueFolder() + "/.send-" + stableNameOf(path) + ".lock";
}

bool samePath(const std::string& a, const std::string& b) {
  // Equal texts match without touching the file system, even when nothing exists there.
  if (a == b) return true;
  const auto resolved = [](const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string text = real;
    std::free(real);
    return text;
  };
  return resolved(a) == resolved(b);
}

std::vector<std::string> dueEntries(int64_t now, const std::string& crashReporter) {
  std::vector<std::string> due;
  const auto names = entryNames();
  // Ends the common idle case after one directory listing, before any entry is opened.
  if (names.empty()) return due;
  for (const auto& path : listEntries()) {
    const auto entry = readEntry(path);
    if (!entry || entry->value("state", "") != "pending") continue;
    const auto next = entry->find("nextAttempt");
    // An entry is due when nextAttempt equals now, and also when it has none.
    if (next != entry->end() && next->is_number_integer() && next->get<int64_t>() > now) continue;
    if (!crashReporter.empty()) {
      const auto host = entry->find("host");
      if (host != entry->end() && host->is_object()) {
        const auto sender = host->find("crashReporter");
        // Only an entry naming a different crash reporter is skipped; a missing or empty name
        // leaves it open to whoever asks.
        if (sender != host->end() && sender->is_string() && !sender->get<std::string>().empty() &&
            !samePath(sender->get<std::string>(), crashReporter)) {
          continue;
        }
      }
    }
    due.push_back(path);
  }
  return due;
}

}  // namespace delivery
