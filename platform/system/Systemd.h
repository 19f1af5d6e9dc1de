// libsystemd, loaded by the first call that needs it (the session bus, the console user's seat):
// a host that loads the library pays nothing for it, or for the compression and cryptography
// libraries it brings, until then. The headers give the types; every call goes through the
// functions looked up here.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

namespace platform::systemd {

struct Functions {
  decltype(&sd_bus_open_user) busOpenUser;
  decltype(&sd_bus_new) busNew;
  decltype(&sd_bus_set_fd) busSetFd;
  decltype(&sd_bus_set_bus_client) busSetBusClient;
  decltype(&sd_bus_start) busStart;
  decltype(&sd_bus_unref) busUnref;
  decltype(&sd_bus_close_unref) busCloseUnref;
  decltype(&sd_bus_get_n_queued_write) busGetNQueuedWrite;
  decltype(&sd_bus_process) busProcess;
  decltype(&sd_bus_wait) busWait;
  decltype(&sd_bus_send) busSend;
  decltype(&sd_bus_message_new_signal) messageNewSignal;
  decltype(&sd_bus_message_unref) messageUnref;
  decltype(&sd_bus_message_open_container) messageOpenContainer;
  decltype(&sd_bus_message_append) messageAppend;
  decltype(&sd_bus_message_close_container) messageCloseContainer;
  decltype(&sd_seat_get_active) seatGetActive;
};

// The functions, looked up once for the life of the process; null when libsystemd cannot be
// loaded or lacks one of them.
const Functions* functions();

}  // namespace platform::systemd
