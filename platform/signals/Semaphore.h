// A counting semaphore on a futex, which a signal handler may post and whose wait a signal ends
// early, in place of a Mach semaphore. No lock, no allocation.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class Semaphore {
 public:
  // Context: threads stopped.
  void reset();
  // Context: signal handler.
  void post();
  // Returns when posted (taking one count), when a signal interrupts the wait, or when the
  // timeout passes; true only when it took a count.
  // Context: threads stopped.
  bool timedWait(long seconds, long nanoseconds);

 private:
  std::atomic<int32_t> value_{0};
};

}  // namespace platform
