// The crash reporter's work on the delivery queue: for each entry it decides consent, asks
// through the dialog where that is allowed (the diagnostic logs gathered first, and kept only
// when the user asks for them), sends, and records the outcome in the entry. One instance sends
// at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "crashreporter/Dialog.h"

namespace crashreporter {

enum class EntryOutcome { kSent, kKept, kFailed, kPending, kWaiting, kSkipped };

struct FlowOptions {
  std::string uploadAddress;  // for entries that name none (platform/storage/HostSettings.h)
  std::string logvane;        // Logvane's executable
  double timeScale = 1;       // divides every delay (tests)
  std::function<DialogResult(const DialogRequest&)> ask = runDialog;
  std::function<bool()> display;  // whether a display is there; default: $DISPLAY/$WAYLAND_DISPLAY
  std::function<void(const std::string&)> log;
  // This program, as entries name their crash reporter: a run sends only its own application's
  // entries and first queues that application's unqueued reports. Empty: every entry, no scan.
  std::string crashReporter;
};

// One entry, by its path in the queue. While a run works on it the entry has a mark beside it
// ("<queue>/.<entry name>.attempt"); a run that finds the mark left behind knows an earlier run
// ended inside the entry (a crash, an out-of-memory kill: ends that cannot record themselves),
// counts that in the entry's "interruptedRuns" and, at kMaxInterruptedRuns, sets the entry aside
// as "failed" with the reason, so the entries after it go on.
EntryOutcome handleEntry(const std::string& path, const FlowOptions& options);

constexpr int kMaxInterruptedRuns = 2;

// Removes the mark of the entry in hand, for a run ended from outside (a SIGTERM at logout),
// which says nothing of the entry.
// Context: signal handler.
void dropAttemptMark();

// The application's run: the entries named, then every due one, each once; rescans before it
// ends, so an entry queued meanwhile is not left behind. Returns at once when another instance
// holds the send lock (that one rescans). `entries` must lie in the queue folder.
int runQueue(const std::vector<std::string>& entries, const FlowOptions& options);

// The upload address and Logvane's path in the framework this program lies in.
FlowOptions optionsFromFramework();

}  // namespace crashreporter
