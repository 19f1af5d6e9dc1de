// Text that may be absent, and its rendering by "%@" (an absent value prints as "(null)").
#pragma once

#include <optional>
#include <string>

using Text = std::optional<std::string>;

inline std::string textOf(const Text& value) { return value ? *value : std::string("(null)"); }
