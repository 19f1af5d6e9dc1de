// A synchronous HTTP POST on libcurl, for callers that already run on a background thread, made
// in this process or by a child process that runs the bundle's network helper, so that the HTTP
// and TLS libraries (and the dozens they bring) never load into a host.
// Only http and https addresses are used (an address without either scheme is refused without a
// request), certificates and host names are always verified, redirects are followed only to
// http and https, and the whole exchange is bounded by `timeout`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Loads and sets up the HTTP and TLS libraries once per process, on the calling thread; post()
// calls it, and nothing else loads them. The TLS library is first told to keep its tables until
// the process ends instead of freeing them in an exit handler, so a set-up or request still
// running on a background thread when the host exits never meets freed tables. False when
// libcurl cannot be loaded or set up.
bool prepare();

// The reply's body, whatever its status code; nothing when no exchange took place (address
// refused, no connection, a transfer error or the time-out). A body longer than `maxReplyBytes`
// ends the exchange once one byte past the bound has come: the result then holds
// maxReplyBytes + 1 bytes, which tells the caller the reply was too long.
std::optional<std::string> post(const std::string& url, const std::string& body,
                                const Headers& headers,
                                std::chrono::seconds timeout = std::chrono::seconds(60),
                                size_t maxReplyBytes = std::numeric_limits<size_t>::max() - 1);

// The same exchange as post(), made by a child process running `helper` (a program whose main
// is serveExchange), with the same result. The calling thread sends the request to the child,
// reads the reply, and waits for and reaps that child; the child ends when this process does.
// Nothing when the child cannot be started or gives no answer within `timeout` and a margin.
std::optional<std::string> postInChild(const std::string& helper, const std::string& url,
                                       const std::string& body, const Headers& headers,
                                       std::chrono::seconds timeout = std::chrono::seconds(60),
                                       size_t maxReplyBytes = std::numeric_limits<size_t>::max() -
                                                              1);

// The child's side of postInChild, the whole of the helper's main: reads one request from
// descriptor 0, makes it with post(), writes the outcome to descriptor 1. `parent` is the
// process that started it: the child ends with it. Returns the exit status.
int serveExchange(pid_t parent);

}  // namespace platform::http
