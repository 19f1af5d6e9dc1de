// The minidump beside a fault report, written while CrashHandler holds the host's threads
// stopped (the writer reads their stacks and the host's /proc files where they are), into a
// temporary file of the dump folder that publishReport names with the report.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "crashpad/common/FaultMessage.h"
#include "crashpad/handler/Capture.h"
#include "minidump/Modules.h"

namespace crashvault {

// Writes the minidump of `pid`, whose stopped threads `capture` has read, to a new temporary
// file in `folder`, made as publishReport makes its files (writeTemporaryFile):
// every stopped thread's registers and stack, the crashed thread as it was at the fault (from
// its handler's context), the modules of its memory maps (`modules`, read from them beside the
// stop). Returns the file's name in `folder`, or "" when none could be written (nothing is left
// behind then).
std::string writeMinidumpTemporary(const std::string& folder, pid_t pid, const FaultMessage& fault,
                                   const Capture& capture,
                                   const std::vector<minidump::MappedModule>& modules);

}  // namespace crashvault
