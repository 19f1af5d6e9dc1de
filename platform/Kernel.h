// The running kernel's build text.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The version field of uname ("#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"); nothing
// when uname fails.
std::optional<std::string> kernelBuildVersion();

}  // namespace platform
