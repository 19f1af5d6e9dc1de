// Permission to read a process's memory stands for being granted its task port.
#include "utilities/source/AddressToString.h"

#include "logging/CRLogger.h"
#include "platform/ProcessAccess.h"
#include "platform/SystemInfo.h"

// A pid of -1 means the calling process. The result is null both when inspection is not permitted
// and when something throws, so callers have to test it.
std::unique_ptr<AddressToString> AddressToString::addressToStringWithPid(int pid) {
  try {
    const int target = pid == -1 ? platform::currentProcessId() : pid;
    if (!platform::mayInspectProcess(target)) {
      CR_LOG_ERROR("addressToStringWithPid: may not inspect process " + std::to_string(target));
      return nullptr;
    }
    return std::unique_ptr<AddressToString>(new AddressToString());
  } catch (...) {
    return nullptr;
  }
}

// Without a task image, without a name, or on an exception the answer is "unknown"; a null name
// must not reach the std::string constructor.
std::string AddressToString::symbolForAddress(const void* address) const {
  try {
    const char* name = mTaskImage ? mTaskImage->cnameOfSymbolWithAddress(address) : nullptr;
    return name ? std::string(name) : std::string("unknown");
  } catch (...) {
    return "unknown";
  }
}
