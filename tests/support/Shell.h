// What a shell command prints on its standard output, for tests that compare with system tools
// (c++filt, readelf).
#pragma once

#include <cstdio>
#include <string>

namespace zcrtest {

inline std::string shellOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
  }
  return out;
}

}  // namespace zcrtest
