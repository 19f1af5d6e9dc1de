// Logvane: adds the library's debug logs of a crashed process to its delivery entry.
//
//   Logvane --entry <queue>/<report id>.json
//
// Exits 0 when done (also when the process left no logs), 1 when the entry cannot be read or
// updated, 2 on a wrong command line.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "delivery/Scrub.h"
#include "logvane/Gather.h"

int main(int argc, char** argv) {
  std::string entry;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--entry") == 0 && i + 1 < argc) entry = argv[++i];
    if (std::strcmp(argv[i], "--help") == 0) {
      std::cout << "usage: Logvane --entry <delivery entry path>\n"
                   "Adds the library's debug logs of the entry's crashed process, with the home\n"
                   "folder and login name taken out, to the entry.\n";
      return 0;
    }
  }
  if (entry.empty()) {
    std::cerr << "usage: Logvane --entry <delivery entry path>\n";
    return 2;
  }
  const delivery::Identity identity = delivery::currentIdentity();
  const char* home = std::getenv("HOME");
  std::string library =
      (home && *home ? std::string(home) : (identity.homes.empty() ? "" : identity.homes.front())) +
      "/Library";
  logvane::Outcome outcome =
      logvane::gatherLogs(entry, library + "/Logs/Zelto/CrDebugLogs", identity);
  if (!outcome.ok) {
    std::cerr << "Logvane: " << outcome.error << "\n";
    return 1;
  }
  return 0;
}
