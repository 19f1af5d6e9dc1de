// A minidump's text, scrubbed by the rule of delivery/Scrub.h without moving a byte: the module
// names and the loader record's names (UTF-16 strings), and the text the Linux streams copy from
// /proc (maps, command line, status). Every offset stays valid, so readers take the file as
// before. The threads' stack memory is left as it is.
#pragma once

#include <string>

#include "delivery/Scrub.h"

namespace delivery {

// False when the bytes are no minidump whose stream directory lies within them; such a file
// cannot be scrubbed and must not be sent.
bool scrubMinidump(std::string& bytes, const Identity& identity);

}  // namespace delivery
