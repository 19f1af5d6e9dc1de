// Decimal digits written into a caller's buffer, without stdio or allocation.
#pragma once

#include <cstddef>

namespace platform {

// Writes `value` at `out + at` with at least `width` digits (zeros in front), and moves `at` past
// them; the buffer has room for them (20 digits at the most, or `width`).
// Context: signal handler.
inline void putDecimal(char* out, size_t& at, unsigned long long value, int width = 0) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int pad = count; pad < width; ++pad) out[at++] = '0';
  while (count > 0) out[at++] = digits[--count];
}

}  // namespace platform
