#include "platform/system/DynamicLibrary.h"

#include <dlfcn.h>

namespace platform {

void* loadFunction(const std::string& path, const std::string& name) {
  // Local binding keeps the object's symbols out of the host's global namespace.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  void* function = dlsym(handle, name.c_str());
  if (!function) dlclose(handle);
  return function;
}

}  // namespace platform
