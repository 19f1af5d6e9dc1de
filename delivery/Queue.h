// The delivery queue: one JSON entry per report in ~/Library/Logs/Zelto/Delivery/<report id>.json.
// Every read-modify-write of an entry, and every enqueue, holds the queue lock (flock on
// Delivery/.lock), so the daemon instances and crash reporters of several hosts share it safely.
// Entries are replaced atomically; names starting with "." are never entries.
//
// Entry fields: "id", "report" (path), "minidump" and "images" (paths or null), "logs" (paths),
// "fields" (what is sent), "host" (the dialog's inputs from the daemon's arguments), "kind"
// ("termination" or "fault"), "state" ("pending", "sent", "kept", "failed"), "attempts" (runs
// that tried and got no verdict), "nextAttempt" and "created" (seconds since 1970), "serverId".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/FileLock.h"

namespace delivery {

using Json = nlohmann::json;

constexpr size_t kMaxEntries = 30;
constexpr int64_t kMaxAgeSeconds = 30 * 24 * 3600;

std::string queueFolder();  // ~/Library/Logs/Zelto/Delivery, created when missing

// Holds the queue lock while it lives.
class QueueLock {
 public:
  QueueLock();
  bool locked() const { return lock_.locked(); }

 private:
  platform::FileLock lock_;
};

std::string entryPath(const std::string& id);
std::optional<Json> readEntry(const std::string& path);
bool writeEntry(const std::string& path, const Json& entry);  // atomically

// What the daemon hands over for one report.
struct NewEntry {
  std::string report;
  std::optional<std::string> minidump;
  std::optional<std::string> images;
  std::string kind;  // "termination" or "fault"
  Json fields = Json::object();
  Json host = Json::object();
};

// Adds the report to the queue once: under the lock, a report path some entry already holds
// gives that entry's path and nothing new (two daemon instances, or a relaunch, finding the same
// report). Prunes afterwards. Returns the entry's path and whether it was new.
struct Enqueued {
  std::string path;
  bool added = false;
};
std::optional<Enqueued> enqueue(const NewEntry& report, int64_t now);

// Keeps at most kMaxEntries entries, none older than kMaxAgeSeconds: the oldest go first, with
// the folder of logs gathered for them. The caller holds the lock.
void pruneLocked(int64_t now);

// Paths of every entry, oldest first (by "created", then name).
std::vector<std::string> listEntries();

// Under the lock: reads the entry, lets `change` alter it and writes it back when `change`
// returns true. False when the entry cannot be read or written.
bool updateEntry(const std::string& path, const std::function<bool(Json&)>& change);

// Pending entries whose nextAttempt has come: cheap when none are (one folder listing, then
// only the entries read).
std::vector<std::string> dueEntries(int64_t now);

int64_t nowSeconds();
// Seconds since the epoch as UTC text, "%Y-%m-%dT%H:%M:%SZ".
std::string utcText(int64_t seconds);

}  // namespace delivery
