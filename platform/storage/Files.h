// Files and paths on Linux: tilde expansion, existence tests, folders and atomic replacement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// "~" and "~/..." use $HOME when set and not empty, else the password entry of the real user id;
// "~name/..." uses the home folder of user name. Other paths, and unknown users, are unchanged.
std::string expandTilde(const std::string& path);

bool pathExists(const std::string& path);   // lstat: a dangling link exists
bool isDirectory(const std::string& path);  // follows links
bool isRegularFile(const std::string& path);
bool isSymbolicLink(const std::string& path);

// Creates the folder and its missing parents; true when the folder exists afterwards. Folders
// are made 0755 less the umask. A process running as root gives each folder it makes to the
// owner of the nearest existing folder above it when that is another user (a user's home, say),
// through descriptors, so a link swapped in for a folder just made redirects nothing.
bool createDirectories(const std::string& path);
// Removes a file, link or folder tree; true when nothing is left at the path.
bool removeItem(const std::string& path);

// The whole content of the regular file at `path` (links followed); nothing for anything else,
// so a FIFO or device planted there neither blocks nor streams without end.
std::optional<std::string> readFile(const std::string& path);

// For files in folders another user or program could write: opens an existing regular file for
// reading without following a final link and without blocking (a link, FIFO, device or folder
// gives -1). The descriptor is close-on-exec and never 0, 1 or 2. No lock, no allocation.
// Context: threads stopped.
int openRegularFileForReading(const char* path);
// The same for appending.
// Context: threads stopped.
int openRegularFileForAppend(const char* path);
// At most `limit` bytes of such a file; nothing when it cannot be opened or read. `truncated`,
// when given, tells whether the file held more.
std::optional<std::string> readRegularFile(const std::string& path, size_t limit,
                                           bool* truncated = nullptr);
// The same into a caller's buffer: the number of bytes read (at most `capacity`), -1 when the
// file cannot be opened or read. No lock, no allocation.
// Context: threads stopped.
long readRegularFileInto(const char* path, char* buffer, size_t capacity);

// Opens the folder at `path` for making files in it (O_PATH, close-on-exec, never 0 to 2), one
// component at a time. A component is followed as a link only where its folder belongs to the
// effective user, or to root and nobody else may write it: a link another user planted (in a home
// a root process works in, or in a world-writable folder) is never followed, while a user's own
// links in their own home are. -1 when it is no folder or a component is such a link. A relative
// path starts at the working folder.
// Context: threads stopped.
int openFolderForFiles(const char* path);

// A descriptor the kernel gave as 0, 1 or 2 (the host started with them closed) is moved above
// them, close-on-exec, so a write of the host to its standard output never reaches it. Returns
// the descriptor to use; -1 stays -1. No lock, no allocation.
// Context: signal handler.
int aboveStandardDescriptors(int fd);

// Writes the bytes to a temporary file in the same folder and renames it over the target, so no
// partial file is ever visible under the target name (a link at the target is replaced, never
// followed). The new file gets the bits a plain create would give, `mode` less the umask, and
// never group or world write. A process running as root gives it to the folder's owner when
// that is another user, as createDirectories does. The umask is left untouched.
bool writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0666);

// For files a writer creates itself in `folder`: a process running as root gives the file open
// as `fd` to the folder's owner when that is another user, as writeFileAtomically does.
void giveToFolderOwner(int fd, const std::string& folder);
// The same without allocating.
// Context: threads stopped.
void giveToFolderOwner(int fd, const char* folder);

// Appending to an existing file by descriptor, for writers that add to a file piece by piece.
// openForAppend gives -1 on failure (the descriptor is close-on-exec and never 0, 1 or 2);
// writeAll retries short and interrupted writes.
int openForAppend(const std::string& path);
// Context: threads stopped.
bool writeAll(int fd, std::string_view bytes);
// Context: threads stopped.
void closeFile(int fd);

// Last path component, and everything before the last "/".
std::string lastPathComponent(const std::string& path);
std::string deletingLastPathComponent(const std::string& path);

}  // namespace platform
