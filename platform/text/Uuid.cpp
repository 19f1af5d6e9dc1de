// Random UUIDs from libuuid.
#include "platform/text/Uuid.h"

#include <uuid/uuid.h>

namespace platform {

std::optional<std::string> newUuidString() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37] = {};
  uuid_unparse_upper(uuid, text);
  std::string result(text);
  // The text form has 36 characters and a terminator, hence 37 bytes; another length gives
  // nothing.
  if (result.size() != 36) return std::nullopt;
  return result;
}

}  // namespace platform
