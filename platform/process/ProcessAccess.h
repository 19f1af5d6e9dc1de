// Whether this process may inspect another one, in place of asking for its task port.
#pragma once

namespace platform {

// True when this process may read the memory of process `pid` (the kernel's ptrace access check
// in attach mode, the one behind /proc/<pid>/mem: same user and no privilege change, or
// CAP_SYS_PTRACE, and Yama's scope). The own process always qualifies; pids below 1 never do.
bool mayInspectProcess(int pid);

}  // namespace platform
