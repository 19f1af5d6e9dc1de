// The session bus is the one DBUS_SESSION_BUS_ADDRESS names, else $XDG_RUNTIME_DIR/bus, as
// sd_bus_open_user finds it. Each signal uses a connection of its own, closed right after.
#include "Bus.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>

namespace platform::bus {
namespace {

constexpr auto kSendLimit = std::chrono::seconds(5);

struct BusCloser {
  // No flush here: a flush waits without limit, and a sent message has left already.
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageReleaser {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// Drives the connection (authentication, Hello) until the queued message has gone out.
bool drainWrites(sd_bus* bus) {
  const auto deadline = std::chrono::steady_clock::now() + kSendLimit;
  for (;;) {
    uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(bus, &queued) < 0) return false;
    if (queued == 0) return true;
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return false;
    if (processed > 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    if (sd_bus_wait(bus, static_cast<uint64_t>(left.count())) < 0) return false;
  }
}

}  // namespace

bool emitSessionSignal(const std::string& path, const std::string& interface,
                       const std::string& member, const std::map<std::string, std::string>& entries) {
  sd_bus* rawBus = nullptr;
  if (sd_bus_open_user(&rawBus) < 0 || !rawBus) return false;
  std::unique_ptr<sd_bus, BusCloser> bus(rawBus);

  sd_bus_message* rawMessage = nullptr;
  if (sd_bus_message_new_signal(bus.get(), &rawMessage, path.c_str(), interface.c_str(),
                                member.c_str()) < 0) {
    return false;
  }
  std::unique_ptr<sd_bus_message, MessageReleaser> message(rawMessage);

  if (sd_bus_message_open_container(message.get(), 'a', "{ss}") < 0) return false;
  for (const auto& [key, value] : entries) {
    if (sd_bus_message_append(message.get(), "{ss}", key.c_str(), value.c_str()) < 0) return false;
  }
  if (sd_bus_message_close_container(message.get()) < 0) return false;

  if (sd_bus_send(bus.get(), message.get(), nullptr) < 0) return false;
  return drainWrites(bus.get());
}

}  // namespace platform::bus
