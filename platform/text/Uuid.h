// Random UUIDs in their 8-4-4-4-12 text form.
#pragma once

#include <optional>
#include <string>

namespace platform {

// A new random (version 4) UUID with upper-case hexadecimal digits, 36 characters.
std::optional<std::string> newUuidString();

}  // namespace platform
