// The address symbolizer offered to hosts; nothing in the library uses it.
#pragma once

#include "ZeltoCrashReporterFramework/Headers/ZeltoCrashReporterTools.h"

// What a task image would answer: the C name of the symbol at an address of its process.
class AddressToString::TaskImage {
 public:
  virtual ~TaskImage() = default;
  virtual const char* cnameOfSymbolWithAddress(const void* address) const = 0;
};
