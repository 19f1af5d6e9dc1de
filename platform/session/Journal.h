// The system log: the systemd journal.
#pragma once

namespace platform {

// One entry in the system journal: the message `prefix` followed by `text` (cut at 3 KiB),
// priority informational, the process's short name as its identifier. Nothing when there is no
// journal; never the process's standard error. No allocation, no lock.
// Context: threads stopped.
void logToSystemJournal(const char* prefix, const char* text);

// Tests only: sends later entries to the datagram socket at `socketPath` (kept by pointer);
// null aims at the system journal again.
void aimSystemJournalAt(const char* socketPath);

}  // namespace platform
