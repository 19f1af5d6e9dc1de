// A minidump as the crash reporter scrubs it before sending (stretches written out,
// zcrfuzz::stretched): whatever its directory and strings claim, the scrub stays within the
// bytes and changes none of their length.
#include <cstdlib>
#include <string>

#include "delivery/MinidumpScrub.h"
#include "fuzz/FuzzTarget.h"

ZCR_FUZZ_TARGET(delivery_minidump) {
  std::string bytes = zcrfuzz::stretched(data, size);
  const size_t before = bytes.size();
  static const delivery::Identity identity{{"/home/fuzz", "/h"}, "fuzz"};
  (void)delivery::scrubMinidump(bytes, identity);
  if (bytes.size() != before) std::abort();
  return 0;
}
