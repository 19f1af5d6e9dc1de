// The systemd journal's native protocol: one datagram to its socket, fields "KEY=value\n", or for
// a value holding a line feed "KEY\n", its length as 64-bit little endian, the value and "\n".
// The datagram is built in a fixed buffer and sent on a socket opened for it and closed after,
// without waiting: a journal that does not keep up loses the line rather than stalling the caller.
// Without a journal (no socket) nothing is written anywhere.
#include "platform/session/Journal.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/storage/Files.h"

namespace platform {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr size_t kDatagramSize = 4096;
// Room left for the other fields and the framing of the message.
constexpr size_t kMessageLimit = 3072;
constexpr size_t kIdentifierLimit = 256;

std::atomic<const char*> gSocketPath{kJournalSocket};

struct Datagram {
  char bytes[kDatagramSize];
  size_t length = 0;

  // Context: threads stopped.
  void append(const void* data, size_t size) {
    const size_t room = sizeof bytes - length;
    const size_t taken = size < room ? size : room;
    std::memcpy(bytes + length, data, taken);
    length += taken;
  }
  // Context: threads stopped.
  void append(const char* text) { append(text, std::strlen(text)); }
};

// A field whose value is the pieces joined, cut to `limit` bytes.
// Context: threads stopped.
void appendField(Datagram& datagram, const char* key, const char* const* pieces, size_t count,
                 size_t limit) {
  size_t total = 0;
  bool lineFeed = false;
  for (size_t i = 0; i < count && total < limit; ++i) {
    const char* piece = pieces[i] ? pieces[i] : "";
    size_t size = std::strlen(piece);
    if (size > limit - total) size = limit - total;
    lineFeed = lineFeed || std::memchr(piece, '\n', size) != nullptr;
    total += size;
  }
  datagram.append(key);
  if (lineFeed) {
    datagram.append("\n");
    unsigned char size[8];
    for (int i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>(static_cast<uint64_t>(total) >> (8 * i));
    datagram.append(size, sizeof size);
  } else {
    datagram.append("=");
  }
  size_t left = total;
  for (size_t i = 0; i < count && left > 0; ++i) {
    const char* piece = pieces[i] ? pieces[i] : "";
    size_t size = std::strlen(piece);
    if (size > left) size = left;
    datagram.append(piece, size);
    left -= size;
  }
  datagram.append("\n");
}

}  // namespace

void logToSystemJournal(const char* prefix, const char* text) {
  const char* path = gSocketPath.load(std::memory_order_acquire);
  sockaddr_un address{};
  const size_t pathLength = std::strlen(path);
  if (pathLength >= sizeof address.sun_path) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, pathLength + 1);

  Datagram datagram;
  const char* message[] = {prefix, text};
  appendField(datagram, "MESSAGE", message, 2, kMessageLimit);
  const char* priority[] = {"6"};  // informational
  appendField(datagram, "PRIORITY", priority, 1, 1);
  const char* identifier[] = {program_invocation_short_name};
  appendField(datagram, "SYSLOG_IDENTIFIER", identifier, 1, kIdentifierLimit);

  const int savedErrno = errno;
  const int fd = aboveStandardDescriptors(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd >= 0) {
    ssize_t sent;
    do {
      sent = sendto(fd, datagram.bytes, datagram.length, MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    close(fd);
  }
  errno = savedErrno;
}

void aimSystemJournalAt(const char* socketPath) {
  gSocketPath.store(socketPath ? socketPath : kJournalSocket, std::memory_order_release);
}

}  // namespace platform
