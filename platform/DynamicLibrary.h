// Run-time lookup of a function in a shared object that is loaded on demand.
#pragma once

#include <string>

namespace platform {

// Loads the shared object at `path` and returns the address of its symbol `name`, or null when
// the object cannot be loaded or has no such symbol. A loaded object stays loaded for the life
// of the process, so the address stays valid.
void* loadFunction(const std::string& path, const std::string& name);

}  // namespace platform
