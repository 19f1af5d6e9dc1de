/*
 * Resolves the libsystemd entry points at run time on the first request and gives every caller the
 * same table, or null for good once that single attempt has failed.
 */
#include "platform/system/Systemd.h"

#include <dlfcn.h>

#include "platform/system/DynamicLibrary.h"

namespace platform::systemd {

const Functions* functions() {
  // Never closed: the functions stay valid for the life of the process.
  static const Functions* const loaded = []() -> const Functions* {
    // RTLD_NOW makes a library with unresolved references fail here instead of at a later call
    // through the table.
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static Functions f{};
    // The chain stops at the first symbol that is missing and leaves the pointers after it null,
    // so a partly filled table must not reach a caller.
    const bool all =
        lookUpFunction(library, "sd_bus_open_user", f.busOpenUser) &&
        lookUpFunction(library, "sd_bus_new", f.busNew) &&
        lookUpFunction(library, "sd_bus_set_fd", f.busSetFd) &&
        lookUpFunction(library, "sd_bus_set_bus_client", f.busSetBusClient) &&
        lookUpFunction(library, "sd_bus_start", f.busStart) &&
        lookUpFunction(library, "sd_bus_unref", f.busUnref) &&
        lookUpFunction(library, "sd_bus_close_unref", f.busCloseUnref) &&
        lookUpFunction(library, "sd_bus_get_n_queued_write", f.busGetNQueuedWrite) &&
        lookUpFunction(library, "sd_bus_process", f.busProcess) &&
        lookUpFunction(library, "sd_bus_wait", f.busWait) &&
        lookUpFunction(library, "sd_bus_send", f.busSend) &&
        lookUpFunction(library, "sd_bus_message_new_signal", f.messageNewSignal) &&
        lookUpFunction(library, "sd_bus_message_unref", f.messageUnref) &&
        lookUpFunction(library, "sd_bus_message_open_container", f.messageOpenContainer) &&
        lookUpFunction(library, "sd_bus_message_append", f.messageAppend) &&
        lookUpFunction(library, "sd_bus_message_close_container", f.messageCloseContainer) &&
        lookUpFunction(library, "sd_seat_get_active", f.seatGetActive);
    // Static storage keeps this address valid after the lambda returns.
    return all ? &f : nullptr;
  }();
  return loaded;
}

}  // namespace platform::systemd
