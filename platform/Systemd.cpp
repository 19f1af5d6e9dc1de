#include "platform/Systemd.h"

#include <dlfcn.h>

namespace platform::systemd {
namespace {

template <typename F>
bool lookUp(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

}  // namespace

const Functions* functions() {
  // Never closed: the functions stay valid for the life of the process.
  static const Functions* const loaded = []() -> const Functions* {
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static Functions f{};
    const bool all =
        lookUp(library, "sd_bus_open_user", f.busOpenUser) &&
        lookUp(library, "sd_bus_new", f.busNew) && lookUp(library, "sd_bus_set_fd", f.busSetFd) &&
        lookUp(library, "sd_bus_set_bus_client", f.busSetBusClient) &&
        lookUp(library, "sd_bus_start", f.busStart) &&
        lookUp(library, "sd_bus_unref", f.busUnref) &&
        lookUp(library, "sd_bus_close_unref", f.busCloseUnref) &&
        lookUp(library, "sd_bus_get_n_queued_write", f.busGetNQueuedWrite) &&
        lookUp(library, "sd_bus_process", f.busProcess) &&
        lookUp(library, "sd_bus_wait", f.busWait) && lookUp(library, "sd_bus_send", f.busSend) &&
        lookUp(library, "sd_bus_message_new_signal", f.messageNewSignal) &&
        lookUp(library, "sd_bus_message_unref", f.messageUnref) &&
        lookUp(library, "sd_bus_message_open_container", f.messageOpenContainer) &&
        lookUp(library, "sd_bus_message_append", f.messageAppend) &&
        lookUp(library, "sd_bus_message_close_container", f.messageCloseContainer) &&
        lookUp(library, "sd_seat_get_active", f.seatGetActive);
    return all ? &f : nullptr;
  }();
  return loaded;
}

}  // namespace platform::systemd
