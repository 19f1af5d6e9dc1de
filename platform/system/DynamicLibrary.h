// Run-time lookup of a function in a shared object that is loaded on demand.
#pragma once

#include <dlfcn.h>

#include <string>

namespace platform {

// Loads the shared object at `path` and returns the address of its symbol `name`, or null when
// the object cannot be loaded or has no such symbol. A loaded object stays loaded for the life
// of the process, so the address stays valid.
void* loadFunction(const std::string& path, const std::string& name);

// Looks the function `name` up in the loaded `library` into `out`; false when it has none.
template <typename F>
bool lookUpFunction(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

}  // namespace platform
