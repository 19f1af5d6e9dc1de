// The upload through libcurl's easy interface.
#include "delivery/Upload.h"

#include <curl/curl.h>

#include <cctype>
#include <ctime>

#include "delivery/Payload.h"

namespace delivery {

namespace {

// libcurl aborts the transfer when fewer bytes are reported than it handed over, so dropped ones
// count as taken. The size is tested before appending, so the body can pass 64 KiB by one piece.
size_t keepBody(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  // A server's id is short; a huge answer is cut, never kept whole.
  if (body->size() < 64 * 1024) body->append(data, size * count);
  return size * count;
}

// libcurl calls this for each header line, not null-terminated, hence the explicit length. Header
// names ignore case, so the name is compared in lower case: "Retry-After: 120" leaves "120".
size_t keepRetryAfter(char* data, size_t size, size_t count, void* out) {
  const std::string line(data, size * count);
  const std::string name = "retry-after:";
  if (line.size() > name.size()) {
    std::string head = line.substr(0, name.size());
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == name) {
      std::string value = line.substr(name.size());
      const auto first = value.find_first_not_of(" \t");
      const auto last = value.find_last_not_of(" \t\r\n");
      *static_cast<std::string*>(out) =
          first == std::string::npos ? "" : value.substr(first, last - first + 1);
    }
  }
  return size * count;
}

}  // namespace

std::optional<long> parseRetryAfter(const std::string& value, long long now) {
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    // Ten digits can overflow a 32-bit long in std::stol, so longer numbers become one fixed, very
    // long wait.
    if (value.size() > 9) return 999999999L;
    return std::stol(value);
  }
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  // A date already past means no wait: with `now` at 1000, a date at 1090 gives 90 and one at 900
  // gives 0.
  return when > now ? static_cast<long>(when - now) : 0L;
}

UploadResult post(const std::string& url, const std::string& contentType, const std::string& body,
                  const std::vector<std::string>& headers, bool gzipBody) {
  UploadResult result;
  // The local static runs the global start once, even with several threads, and keeps its result
  // for later calls.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) {
    result.error = "libcurl could not start";
    return result;
  }
  // The body may be tens of megabytes: it is sent from where it lies, never copied.
  std::optional<std::string> packed;
  if (gzipBody) {
    packed = gzip(body);
    // When compression fails the body goes out plain, and clearing the flag keeps the
    // Content-Encoding header off it.
    if (!packed) gzipBody = false;
  }
  const std::string& sent = packed ? *packed : body;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.error = "libcurl could not start";
    return result;
  }
  curl_slist* list = nullptr;
  list = curl_slist_append(list, ("Content-Type: " + contentType).c_str());
  if (gzipBody) list = curl_slist_append(list, "Content-Encoding: gzip");
  // An empty Expect removes the header libcurl may add to large posts, so the body does not wait
  // for a 100 Continue.
  list = curl_slist_append(list, "Expect:");
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  std::string retryAfter;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so `body` or `packed` must live until the transfer
  // ends. The explicit size lets the body hold zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "zelto-crash-reporter/1.0");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keepRetryAfter);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &retryAfter);
  const CURLcode code = curl_easy_perform(curl);
  // CURLE_OK means the exchange completed, whatever the status: a 500 is also `answered`.
  if (code == CURLE_OK) {
    result.answered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.retryAfterSeconds =
        parseRetryAfter(retryAfter, static_cast<long long>(std::time(nullptr)));
    char* location = nullptr;
    // The string belongs to the handle, so it is copied before the cleanup below.
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      result.location = location;
    }
  } else {
    result.error = curl_easy_strerror(code);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace delivery
