// File operations for the stopped-threads path: plain system calls on paths and buffers the
// caller holds, no allocation, no lock. Files made here lie in folders another user or program
// may write, so none is opened through a final link; as with the other files the library makes,
// they are never group- or world-writable, whatever the umask, and a root process gives them to
// the folder's owner.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace platform {

// A new regular file holding `content` in place of whatever is at `path`, made whole under a
// temporary name in the same folder and then renamed over it. Its permission bits are `mode`
// without group and world write, cut by the umask. Returns a descriptor open for appending more
// (close-on-exec, never 0 to 2), or -1 with nothing changed at `path`.
// Context: threads stopped.
int replaceWithNewFile(const char* path, unsigned mode,
                       std::initializer_list<std::string_view> content = {});

// A new, empty regular file in `folder` (a descriptor) named ".<name>.<pid>-<serial>", created
// exclusively without following a link, mode as for replaceWithNewFile, given to the owner of
// the folder at `folderPath` as the library's files are. Its name goes into `temporary` (room
// for `capacity`). Returns a descriptor open for appending (close-on-exec, never 0 to 2), or -1.
// Context: threads stopped.
int createTemporaryFile(int folder, const char* folderPath, const char* name, unsigned mode,
                        char* temporary, size_t capacity);

// Writes the pieces in order, as few writes as the kernel allows, retrying short and interrupted
// writes; false on failure.
// Context: threads stopped.
bool writePieces(int fd, std::initializer_list<std::string_view> pieces);

// Whether something (a link included) is at `path`.
// Context: threads stopped.
bool somethingAt(const char* path);

}  // namespace platform
