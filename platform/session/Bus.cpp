// The session bus is the one DBUS_SESSION_BUS_ADDRESS names, else $XDG_RUNTIME_DIR/bus, as
// sd_bus_open_user finds it. Each signal uses a connection of its own, closed right after.
// For the usual address, a socket path, the library connects the socket itself and hands it to
// sd-bus, so that it lies above descriptor 2 (a host started with 0 to 2 closed must not have
// its output land on the bus); other address forms are left to sd-bus.
#include "platform/session/Bus.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/storage/Files.h"
#include "platform/system/Systemd.h"

namespace platform::bus {
namespace {

constexpr auto kSendLimit = std::chrono::seconds(5);

// Only called once functions() has been found non-null.
const systemd::Functions& sd() { return *systemd::functions(); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The socket path of an address "unix:path=<path>" (a "guid" key may follow); nothing for any
// other form, several addresses among them. Values are %-escaped in bus addresses.
std::optional<std::string> unixSocketPath(const std::string& address) {
  constexpr std::string_view kPrefix = "unix:";
  if (address.rfind(kPrefix, 0) != 0 || address.find(';') != std::string::npos) return std::nullopt;
  std::optional<std::string> path;
  size_t at = kPrefix.size();
  while (at <= address.size()) {
    size_t end = address.find(',', at);
    if (end == std::string::npos) end = address.size();
    const std::string pair = address.substr(at, end - at);
    at = end + 1;
    const size_t equals = pair.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::string key = pair.substr(0, equals);
    if (key == "guid") continue;
    if (key != "path" || path) return std::nullopt;
    std::string value;
    for (size_t i = equals + 1; i < pair.size(); ++i) {
      if (pair[i] != '%') {
        value += pair[i];
        continue;
      }
      const int high = i + 2 < pair.size() ? hexValue(pair[i + 1]) : -1;
      const int low = high >= 0 ? hexValue(pair[i + 2]) : -1;
      if (low < 0) return std::nullopt;
      value += static_cast<char>(high * 16 + low);
      i += 2;
    }
    path = value;
  }
  return path;
}

// The session bus's socket path when it has one, as sd_bus_open_user would choose it.
std::optional<std::string> sessionBusSocketPath() {
  if (const char* address = secure_getenv("DBUS_SESSION_BUS_ADDRESS"))
    return unixSocketPath(address);
  const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return std::nullopt;
  return std::string(runtime) + "/bus";
}

int connectAboveStandardDescriptors(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd =
      aboveStandardDescriptors(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A started connection to the session bus, or null.
sd_bus* openSessionBus() {
  sd_bus* bus = nullptr;
  const auto path = sessionBusSocketPath();
  if (!path) return sd().busOpenUser(&bus) >= 0 ? bus : nullptr;
  const int fd = connectAboveStandardDescriptors(*path);
  if (fd < 0) return nullptr;
  if (sd().busNew(&bus) < 0) {
    close(fd);
    return nullptr;
  }
  if (sd().busSetFd(bus, fd, fd) < 0) {
    close(fd);
    sd().busUnref(bus);
    return nullptr;
  }
  // From here the connection owns the socket.
  if (sd().busSetBusClient(bus, 1) < 0 || sd().busStart(bus) < 0) {
    sd().busCloseUnref(bus);
    return nullptr;
  }
  return bus;
}

struct BusCloser {
  // No flush here: a flush waits without limit, and a sent message has left already.
  void operator()(sd_bus* bus) const { sd().busCloseUnref(bus); }
};
struct MessageReleaser {
  void operator()(sd_bus_message* message) const { sd().messageUnref(message); }
};

// Drives the connection (authentication, Hello) until the queued message has gone out.
bool drainWrites(sd_bus* bus) {
  const auto deadline = std::chrono::steady_clock::now() + kSendLimit;
  for (;;) {
    uint64_t queued = 0;
    if (sd().busGetNQueuedWrite(bus, &queued) < 0) return false;
    if (queued == 0) return true;
    const int processed = sd().busProcess(bus, nullptr);
    if (processed < 0) return false;
    if (processed > 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    if (sd().busWait(bus, static_cast<uint64_t>(left.count())) < 0) return false;
  }
}

}  // namespace

bool emitSessionSignal(const std::string& path, const std::string& interface,
                       const std::string& member,
                       const std::map<std::string, std::string>& entries) {
  if (systemd::functions() == nullptr) return false;
  sd_bus* rawBus = openSessionBus();
  if (!rawBus) return false;
  std::unique_ptr<sd_bus, BusCloser> bus(rawBus);

  sd_bus_message* rawMessage = nullptr;
  if (sd().messageNewSignal(bus.get(), &rawMessage, path.c_str(), interface.c_str(),
                            member.c_str()) < 0) {
    return false;
  }
  std::unique_ptr<sd_bus_message, MessageReleaser> message(rawMessage);

  if (sd().messageOpenContainer(message.get(), 'a', "{ss}") < 0) return false;
  for (const auto& [key, value] : entries) {
    if (sd().messageAppend(message.get(), "{ss}", key.c_str(), value.c_str()) < 0) return false;
  }
  if (sd().messageCloseContainer(message.get()) < 0) return false;

  if (sd().busSend(bus.get(), message.get(), nullptr) < 0) return false;
  return drainWrites(bus.get());
}

}  // namespace platform::bus
