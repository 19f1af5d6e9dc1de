// Broadcast signals on the user's session bus (sd-bus), in place of system-wide notifications.
#pragma once

#include <map>
#include <string>

namespace platform::bus {

// Emits the signal `member` of `interface` from object `path` with one a{ss} argument holding
// `entries`, with no destination. Returns once the message has been handed to the bus (bounded
// by a short time limit); false when the bus cannot be reached or the message not sent.
bool emitSessionSignal(const std::string& path, const std::string& interface,
                       const std::string& member, const std::map<std::string, std::string>& entries);

}  // namespace platform::bus
