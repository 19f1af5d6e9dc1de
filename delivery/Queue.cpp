// The delivery queue's entries, lock, enqueue and pruning.
#include "delivery/Queue.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "platform/Files.h"
#include "platform/Uuid.h"

namespace delivery {

namespace {

// Keeps report deliveries as one JSON file each, in a folder several processes work on. enqueue
// and updateEntry hold QueueLock across their whole read and write, and enqueue prunes before
// letting go. listEntries and dueEntries take no lock themselves, so without one held by the
// caller, a path they return may be changed or gone by the time it is used. readEntry checks the
// field types once, which lets the other functions take fields without guarding against a wrong
// type.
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

}  // namespace

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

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

// queueFolder creates the folder before the lock file is opened in it. The leading dot keeps the
// lock out of the entry listing.
QueueLock::QueueLock() : lock_(queueFolder() + "/.lock") {}

std::string entryPath(const std::string& id) { return queueFolder() + "/" + id + ".json"; }

std::optional<Json> readEntry(const std::string& path) {
  // Entries are small; anything huge or not a regular file is no entry of ours.
  const auto bytes = platform::readRegularFile(path, 1 << 20);
  if (!bytes) return std::nullopt;
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line rejects.
  Json entry = Json::parse(*bytes, nullptr, false);
  if (entry.is_discarded() || !entry.is_object()) return std::nullopt;
  // Readers take the fields by their types: an entry whose fields have others is no entry.
  auto is = [&](const char* key, auto test, bool required) {
    const auto found = entry.find(key);
    // An optional field may be missing, but once present it must pass its test: "created" holding
    // the text "5" rejects the whole entry.
    return found == entry.end() ? !required : test(*found);
  };
  const auto string = [](const Json& v) { return v.is_string(); };
  const auto integer = [](const Json& v) { return v.is_number_integer(); };
  const auto object = [](const Json& v) { return v.is_object(); };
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
  // By default dump throws on text that is not valid UTF-8, which a file path may hold; the
  // replace handler writes a substitute character instead.
  return platform::writeFileAtomically(
      path, entry.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", 0644);
}

std::vector<std::string> listEntries() {
  std::vector<std::pair<int64_t, std::string>> dated;
  const std::string folder = queueFolder();
  for (const auto& name : entryNames()) {
    const std::string path = folder + "/" + name;
    const auto entry = readEntry(path);
    // An unreadable file stays listed with date 0, so it comes ahead of dated entries and is among
    // the first to go when there are too many.
    dated.emplace_back(entry ? createdOf(*entry) : 0, path);
  }
  std::sort(dated.begin(), dated.end());
  std::vector<std::string> paths;
  for (auto& [created, path] : dated) paths.push_back(std::move(path));
  return paths;
}

void pruneLocked(int64_t now) {
  const auto paths = listEntries();
  size_t left = paths.size();
  for (const auto& path : paths) {
    const auto entry = readEntry(path);
    // With now at 3000000, an entry created at 407999 is too old, while one created at 408000 is
    // exactly 2592000 seconds old and stays. An unreadable entry is not judged by age.
    const bool tooOld = entry && createdOf(*entry) + kMaxAgeSeconds < now;
    // The count relies on the oldest-first order: of 32 entries, none too old, the first two go
    // while left is 32 and 31, and the rest stay once it is 30.
    if (left <= kMaxEntries && !tooOld) continue;
    platform::removeItem(path);
    // Logs gathered for the entry live beside it, named after its id.
    platform::removeItem(path.substr(0, path.size() - 5) + ".logs");
    --left;
  }
}

std::optional<Enqueued> enqueue(const NewEntry& report, int64_t now) {
  QueueLock lock;
  if (!lock.locked()) return std::nullopt;
  // The search and the write below share one hold of the lock; released in between, two processes
  // could both miss the report and add it twice.
  for (const auto& path : listEntries()) {
    const auto entry = readEntry(path);
    if (entry && entry->value("report", "") == report.report) return Enqueued{path, false};
  }
  const auto id = platform::newUuidString();
  if (!id) return std::nullopt;
  Json fields = report.fields;
  // The id that names the file is also sent with the report, so the two can be matched.
  fields["report_id"] = *id;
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
  if (!writeEntry(path, entry)) return std::nullopt;
  // Pruning after the write makes the new entry count towards the limit.
  pruneLocked(now);
  return Enqueued{path, true};
}

bool updateEntry(const std::string& path, const std::function<bool(Json&)>& change) {
  QueueLock lock;
  if (!lock.locked()) return false;
  auto entry = readEntry(path);
  if (!entry) return false;
  // Declining the change is no failure: the file stays as it was.
  if (!change(*entry)) return true;
  return writeEntry(path, *entry);
}

std::vector<std::string> dueEntries(int64_t now) {
  std::vector<std::string> due;
  const auto names = entryNames();
  if (names.empty()) return due;
  for (const auto& path : listEntries()) {
    const auto entry = readEntry(path);
    if (!entry || entry->value("state", "") != "pending") continue;
    const auto next = entry->find("nextAttempt");
    // A time equal to now is already due, and so is an entry with no nextAttempt.
    if (next != entry->end() && next->is_number_integer() && next->get<int64_t>() > now) continue;
    due.push_back(path);
  }
  return due;
}

}  // namespace delivery
