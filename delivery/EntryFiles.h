// The files an entry names, read only where the application's reports and the queue lie. An
// entry is a file another program of the user could edit: a path outside those folders, a link
// anywhere below them, or anything but a regular file gives nothing, whatever the entry says.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace delivery {

// The folders an entry's report, minidump, image record and logs may lie in: the termination
// reports' DiagnosticReports, the application's fault report folder (CrashPadDumps/<app>, none
// for a name that is no plain folder name) and the delivery queue (gathered logs).
std::vector<std::string> entryFolders(const std::string& appName);

struct EntryFile {
  std::string bytes;
  bool truncated = false;  // the file held more than the limit
};

// At most `limit` bytes of the regular file at `path` when the path lies below one of `folders`
// (spelled without "." or ".." or empty components), which lie in the home folder: every
// component below the home is opened from its folder without following links, the file is
// checked on its descriptor and read from it. `tail` keeps the file's last bytes instead.
std::optional<EntryFile> readEntryFile(const std::string& path,
                                       const std::vector<std::string>& folders, size_t limit,
                                       bool tail = false);

}  // namespace delivery
