// Files and paths on Linux: tilde expansion, existence tests, folders and atomic replacement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// "~" and "~/..." use $HOME when set and not empty, else the password entry of the real user id;
// "~name/..." uses the home folder of user name. Other paths, and unknown users, are unchanged.
std::string expandTilde(const std::string& path);

// Home folder of the real user id (from $HOME first), and the login name of the real user id.
std::string homeDirectory();
std::string currentUserLoginName();

bool pathExists(const std::string& path);  // lstat: a dangling link exists
bool isDirectory(const std::string& path); // follows links
bool isRegularFile(const std::string& path);
bool isSymbolicLink(const std::string& path);

// Creates the folder and its missing parents; true when the folder exists afterwards.
bool createDirectories(const std::string& path);
// Removes a file, link or folder tree; true when nothing is left at the path.
bool removeItem(const std::string& path);

std::optional<std::string> readFile(const std::string& path);

// Writes the bytes to a temporary file in the same folder and renames it over the target, so no
// partial file is ever visible under the target name. The new file gets the bits a plain create
// would give (`mode` less the umask).
bool writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0666);

// Appending to an existing file by descriptor, for writers that add to a file piece by piece.
// openForAppend gives -1 on failure; writeAll retries short and interrupted writes.
int openForAppend(const std::string& path);
bool writeAll(int fd, std::string_view bytes);
void closeFile(int fd);

// Last path component, and everything before the last "/".
std::string lastPathComponent(const std::string& path);
std::string deletingLastPathComponent(const std::string& path);

}  // namespace platform
