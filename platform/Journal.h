// The system log: the systemd journal.
#pragma once

namespace platform {

// Context: threads stopped. One line to the system log: `prefix` followed by `text`.
void logToSystemJournal(const char* prefix, const char* text);

}  // namespace platform
