// The bundle's network helper (Versions/A/NetworkHelper): the child process that makes one HTTP
// exchange for the library (platform::http::postInChild), so that libcurl, its TLS stack and
// the libraries they bring load here and never into the host. Its one argument is the host's
// process id.
#include <cstdlib>

#include "platform/Http.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char* end = nullptr;
  const long parent = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || parent <= 0) return 2;
  return platform::http::serveExchange(static_cast<pid_t>(parent));
}
