// A lock-free stack of the indices of a fixed table, for handing its entries out and back from
// any thread (signal handlers included: atomics only). Each push and pop moves a counter kept
// beside the top index, so a pop that raced with a pop and a push of the same entry fails and
// tries again instead of linking in a stale successor.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

template <uint32_t kCapacity>
class IndexStack {
 public:
  // The index on top, taken off; false when the stack is empty.
  // Context: signal handler.
  bool pop(uint32_t& index) {
    uint64_t top = top_.load(std::memory_order_acquire);
    while (static_cast<uint32_t>(top) != 0) {
      const uint32_t taken = static_cast<uint32_t>(top) - 1;
      const uint64_t next = ((top >> 32) + 1) << 32 | next_[taken].load(std::memory_order_relaxed);
      if (top_.compare_exchange_weak(top, next, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        index = taken;
        return true;
      }
    }
    return false;
  }

  // Context: signal handler.
  void push(uint32_t index) {
    uint64_t top = top_.load(std::memory_order_acquire);
    uint64_t next;
    do {
      next_[index].store(static_cast<uint32_t>(top), std::memory_order_relaxed);
      next = ((top >> 32) + 1) << 32 | (index + 1);
    } while (!top_.compare_exchange_weak(top, next, std::memory_order_acq_rel,
                                         std::memory_order_acquire));
  }

 private:
  static_assert(kCapacity < UINT32_MAX);
  std::atomic<uint64_t> top_{0};  // the counter above, the top index + 1 below (0: empty)
  std::atomic<uint32_t> next_[kCapacity] = {};
};

}  // namespace platform
