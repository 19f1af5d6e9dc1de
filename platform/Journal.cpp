// Provisional: the line goes to standard error with one write.
#include "platform/Journal.h"

#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace platform {

void logToSystemJournal(const char* prefix, const char* text) {
  char line[1024];
  size_t length = 0;
  for (const char* part : {prefix, text}) {
    const size_t size = part ? std::strlen(part) : 0;
    const size_t room = sizeof line - 1 - length;
    std::memcpy(line + length, part, size < room ? size : room);
    length += size < room ? size : room;
  }
  line[length++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, length);
  (void)ignored;
}

}  // namespace platform
