#include "logging/GarbageCollection.h"

namespace SWGarbageCollection {

GarbageCollection* GarbageCollection::pGC = nullptr;

GarbageCollection* GarbageCollection::Get() {
  // Created on first use and never destroyed: the objects it keeps live until the process ends.
  static GarbageCollection* registry = (pGC = new GarbageCollection());
  return registry;
}

}  // namespace SWGarbageCollection
