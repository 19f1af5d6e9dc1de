// Session-info file names as the analytics session link matches them: the input's first four
// lines are the application name, the process id, the product family and the product name (as
// the report passes them, trimmed of blanks); each further line names one file of the folder
// searched (a "/" or a NUL, which no file name holds, stands as "%").
#include <fstream>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "utilities/source/Pelumbra.h"

ZCR_FUZZ_TARGET(session_info_names) {
  const auto pieces = zcrfuzz::lines(data, size, 4);
  const std::string folder = zcrfuzz::scratchFolder("session_info_names");
  std::string_view names = pieces[4];
  for (int count = 0; !names.empty() && count < 8; ++count) {
    const size_t end = names.find('\n');
    std::string name(names.substr(0, end));
    names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    for (char& c : name)
      if (c == '/' || c == '\0') c = '%';
    if (name.empty() || name == "." || name == ".." || name.size() > 255) continue;
    std::ofstream(folder + "/" + name).put('x');
  }
  Pelumbra pelumbra;
  (void)pelumbra.getPelumbraSessionIDFromSIFFile(std::string(pieces[0]), std::string(pieces[1]),
                                                 std::string(pieces[2]), std::string(pieces[3]),
                                                 folder + "/");
  return 0;
}
