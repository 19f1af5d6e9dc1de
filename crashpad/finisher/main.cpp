// FaultFinisher [--queue] <dump folder>...
//
// Finishes the fault reports whose writer ended before they were in place in each dump folder
// (Finisher.h) and prints each finished report's path. With --queue each one also goes into the
// delivery queue, for an application's start, where no daemon of the crashed host is left to
// queue it. Exit status 0, or 64 for a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crashpad/finisher/Finisher.h"

int main(int argc, char** argv) {
  int first = 1;
  const bool queue = argc > 1 && std::strcmp(argv[1], "--queue") == 0;
  if (queue) ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: FaultFinisher [--queue] <dump folder>...\n");
    return 64;
  }
  // Debug files come from this machine only: a background finisher asks no symbol server.
  unsetenv("DEBUGINFOD_URLS");
  for (int i = first; i < argc; ++i) {
    finisher::finishFolder(argv[i], [&](const std::string& report) {
      if (queue) finisher::queueReport(report);
      std::printf("%s\n", report.c_str());
      std::fflush(stdout);
    });
  }
  return 0;
}
