// A synchronous HTTP POST on libcurl, for callers that already run on a background thread.
// Only http and https addresses are used (an address without either scheme is refused without a
// request), certificates and host names are always verified, redirects are followed only to
// http and https, and the whole exchange is bounded by `timeout`.
#pragma once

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

}  // namespace platform::http
