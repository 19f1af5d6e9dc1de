// One HTTP POST through libcurl: connect within 10 s, finish within 60 s, certificates verified,
// redirects left to the caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace delivery {

struct UploadResult {
  bool answered = false;  // an HTTP status came back
  long status = 0;
  std::string body;
  std::optional<long> retryAfterSeconds;  // Retry-After, seconds or a date, from now
  std::string location;                   // a redirect's target, made absolute; never followed here
  std::string error;                      // why nothing came back
};

// `gzipBody` compresses the body and says so with Content-Encoding: gzip.
UploadResult post(const std::string& url, const std::string& contentType, const std::string& body,
                  const std::vector<std::string>& headers, bool gzipBody);

// Retry-After as seconds from `now`: "120" or an HTTP date; nothing when unreadable.
std::optional<long> parseRetryAfter(const std::string& value, long long now);

}  // namespace delivery
