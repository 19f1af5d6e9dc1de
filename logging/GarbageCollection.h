// Registry that keeps the logging subsystem's process-wide objects alive until the process ends.
#pragma once

#include <algorithm>
#include <list>
#include <string>

class GlobalItem {
 public:
  virtual ~GlobalItem() = default;
};

namespace SWGarbageCollection {

class GarbageCollection {
 public:
  static GarbageCollection* pGC;
  static GarbageCollection* Get();

  template <typename T>
  static void PushGlobalValue(T* value, std::list<T*>& list) {
    if (value == nullptr) return;
    if (std::find(list.begin(), list.end(), value) != list.end()) return;
    list.push_back(value);
  }

  std::list<GlobalItem*> globalItems;
  std::list<std::string*> globalStrings;
};

}  // namespace SWGarbageCollection
