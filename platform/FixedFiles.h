// File operations for the stopped-threads path: plain system calls on paths and buffers the
// caller holds, no allocation, no lock. Files made here lie in folders another user or program
// may write, so none is opened through a final link, and a root process gives what it makes to
// the folder's owner.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace platform {

// The process's umask, read without changing it (the Umask line of /proc/self/status); 022 when
// it cannot be read.
unsigned processUmask();

// Context: threads stopped. A new regular file holding `content` in place of whatever is at
// `path`, made whole under a temporary name in the same folder and then renamed over it, with
// the permission bits `mode`; a root process gives it to the owner of the folder. Returns a
// descriptor open for appending more (close-on-exec, never 0 to 2), or -1 with nothing changed
// at `path`.
int replaceWithNewFile(const char* path, unsigned mode,
                       std::initializer_list<std::string_view> content = {});

// Context: threads stopped. An existing regular file opened for appending, never through a final
// link and never blocking (a FIFO or device gives -1); -1 when there is none.
int openRegularFileForAppend(const char* path);

// Context: threads stopped. Writes the pieces in order, as few writes as the kernel allows,
// retrying short and interrupted writes; false on failure.
bool writePieces(int fd, std::initializer_list<std::string_view> pieces);

// Context: threads stopped. Whether something (a link included) is at `path`.
bool somethingAt(const char* path);

}  // namespace platform
