// The allocator, interposed for a program that is built with CountedAllocator.cpp among its own
// sources (never through a library, which would put it into every program): every call goes on
// to the C library's own allocator and, while a count runs, is counted apart for the thread that
// started the count and for all the others. Nothing here allocates. AddressSanitizer brings its
// own allocator: under it nothing is interposed and the counts stay 0.
#pragma once

namespace zcrtest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCountsAllocations = false;
#else
inline constexpr bool kCountsAllocations = true;
#endif

struct AllocationCounts {
  unsigned long own = 0;     // on the thread that started the count
  unsigned long others = 0;  // on every other thread
};

// Starts a count on the calling thread (from 0).
void startCountingAllocations();
// Whether a count runs that the calling thread started.
bool isCountingAllocations();
// Ends the count and gives it.
AllocationCounts stopCountingAllocations();

}  // namespace zcrtest
