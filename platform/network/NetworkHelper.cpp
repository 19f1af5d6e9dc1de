// The bundle's network helper (Versions/A/NetworkHelper): the child process that makes one HTTP
// exchange for the library (platform::http::postInChild), so that libcurl, its TLS stack and
// the libraries they bring load here and never into the host. Its one argument is the host's
// process id.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/network/Http.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "usage: NetworkHelper <host pid>\n"
        "Started by the library for one HTTP exchange of the host's, so that libcurl and its\n"
        "TLS stack load here and never into the host.\n");
    return 0;
  }
  if (argc != 2) return 2;
  char* end = nullptr;
  const long parent = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || parent <= 0) return 2;
  return platform::http::serveExchange(static_cast<pid_t>(parent));
}
