/*
 * Asks uname afresh on each call and keeps nothing between calls.
 */
#include "platform/Kernel.h"

#include <sys/utsname.h>

namespace platform {

std::optional<std::string> kernelBuildVersion() {
  utsname names{};
  if (uname(&names) != 0) return std::nullopt;
  // Copied, since `names` ends with this call.
  return std::string(names.version);
}

}  // namespace platform
