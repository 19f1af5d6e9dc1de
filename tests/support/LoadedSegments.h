// Addresses spread over the images loaded in this process, for tests and benchmarks that resolve
// many addresses: every `step` bytes of each loaded segment (of the executable ones only, when
// asked).
#pragma once

#include <link.h>

#include <cstddef>
#include <vector>

namespace zcrtest {

inline std::vector<const char*> addressesInLoadedSegments(size_t step,
                                                          bool executableOnly = false) {
  struct Walk {
    size_t step;
    bool executableOnly;
    std::vector<const char*> addresses;
  } walk{step, executableOnly, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& state = *static_cast<Walk*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (state.executableOnly && (segment.p_flags & PF_X) == 0))
            continue;
          const char* start = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
          for (size_t at = 0; at < segment.p_memsz; at += state.step)
            state.addresses.push_back(start + at);
        }
        return 0;
      },
      &walk);
  return walk.addresses;
}

}  // namespace zcrtest
