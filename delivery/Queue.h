// The delivery queue: one JSON entry per report in ~/Library/Logs/Zelto/Delivery/<report id>.json.
// Every read-modify-write of an entry, and every enqueue, holds the queue lock (flock on
// Delivery/.lock), so the daemon instances and crash reporters of several hosts share it safely.
// Entries are replaced atomically; names starting with "." are never entries.
//
// Entry fields: "id", "report" (path), "minidump" and "images" (paths or null), "logs" (paths),
// "fields" (what is sent), "host" (the dialog's inputs from the daemon's arguments), "kind"
// ("termination" or "fault"), "state" ("pending", "sent", "kept", "failed"), "attempts" (runs
// that tried and got no verdict), "nextAttempt" and "created" (seconds since 1970), "serverId".
// "host" names the crash reporter that sends the entry ("crashReporter"): the one in the
// framework of the application whose report it is, with that framework's upload address.
//
// Delivery/.queued, the ledger, holds the report path of every entry ever made, one a line, so
// that a report whose entry was pruned is never queued again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/storage/FileLock.h"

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
// report), and one the ledger holds gives an empty path and nothing new (its entry was
// pruned). Prunes afterwards. Returns the entry's path and whether it was new; nothing when the
// entry could not be written (a full disk: the report is found again by a later scan).
struct Enqueued {
  std::string path;
  bool added = false;
  std::string report;
};
std::optional<Enqueued> enqueue(const NewEntry& report, int64_t now);

// Keeps no entry older than kMaxAgeSeconds, and at most kMaxEntries when that can be done
// without touching a pending one: for room only sent, kept and failed entries (and unreadable
// ones) go, oldest first, each with the folder of logs gathered for it. A report not yet sent
// is never deleted to make room. The caller holds the lock.
void pruneLocked(int64_t now);

// The report paths of the ledger (read without the lock: each line is appended whole); nothing
// when there is no ledger yet (a queue of an earlier version, or none at all).
std::optional<std::vector<std::string>> queuedReports();
// Adds a report to the ledger. The caller holds the lock.
void addToLedgerLocked(const std::string& report);

// Paths of every entry, oldest first (by "created", then name).
std::vector<std::string> listEntries();

// Under the lock: reads the entry, lets `change` alter it and writes it back when `change`
// returns true. False when the entry cannot be read or written.
bool updateEntry(const std::string& path, const std::function<bool(Json&)>& change);

// Pending entries whose nextAttempt has come: cheap when none are (one folder listing, then
// only the entries read). With `crashReporter`, only the entries that crash reporter sends (an
// entry that names none is anyone's).
std::vector<std::string> dueEntries(int64_t now, const std::string& crashReporter = {});

// Sixteen hexadecimal digits naming `text` the same in every process (FNV-1a), for file names.
std::string stableNameOf(const std::string& text);

// The lock one crash reporter holds while it sends: one per crash reporter (so per upload
// address), since each sends only its own application's entries; Delivery/.send.lock for none.
std::string sendLockPath(const std::string& crashReporter);

// Whether two paths name the same file (both resolved where they can be).
bool samePath(const std::string& a, const std::string& b);

int64_t nowSeconds();
// Seconds since the epoch as UTC text, "%Y-%m-%dT%H:%M:%SZ".
std::string utcText(int64_t seconds);

}  // namespace delivery
