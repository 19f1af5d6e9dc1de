// libcurl, and the TLS stack it brings, are loaded only by the first request, on the thread that
// makes it, and the library makes its requests through a child (postInChild), so they load there.
// The header gives only the types and constants; every call goes through the functions looked up.
// Between postInChild and serveExchange a request travels as netstring-like fields
// ("<length>:<bytes>"): the address, the time-out, the reply bound, the header count, each
// header's name and value, the body; the answer is "1" and the reply body, or "0" for no exchange.
#include "platform/network/Http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/process/Process.h"
#include "platform/storage/Files.h"
#include "platform/system/DynamicLibrary.h"

namespace platform::http {
namespace {

bool hasWebScheme(const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8))
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

struct Collected {
  std::string body;
  size_t limit = 0;  // the body may hold one byte more, as the sign that it was too long
  bool cut = false;
};

size_t collect(char* data, size_t size, size_t count, void* target) {
  auto& collected = *static_cast<Collected*>(target);
  const size_t n = size * count;
  const size_t room = collected.limit + 1 - collected.body.size();
  if (n < room) {
    collected.body.append(data, n);
    return n;
  }
  collected.body.append(data, room);
  collected.cut = true;
  return 0;  // ends the transfer
}

// The connection's socket is close-on-exec and never descriptor 0, 1 or 2, where a host started
// with them closed would write its own output into the request.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = platform::aboveStandardDescriptors(
      socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol));
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The functions of libcurl a request uses, looked up once.
struct Curl {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  void (*easyCleanup)(CURL*);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
};

// Loaded for the life of the process (never closed: the TLS library's tables stay with it).
const Curl* loadCurl() {
  static const Curl* const loaded = []() -> const Curl* {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static Curl curl{};
    const bool found = lookUpFunction(library, "curl_global_init", curl.globalInit) &&
                       lookUpFunction(library, "curl_easy_init", curl.easyInit) &&
                       lookUpFunction(library, "curl_easy_setopt", curl.easySetopt) &&
                       lookUpFunction(library, "curl_easy_perform", curl.easyPerform) &&
                       lookUpFunction(library, "curl_easy_cleanup", curl.easyCleanup) &&
                       lookUpFunction(library, "curl_slist_append", curl.slistAppend) &&
                       lookUpFunction(library, "curl_slist_free_all", curl.slistFreeAll);
    return found ? &curl : nullptr;
  }();
  return loaded;
}

// A host that closed descriptors 0 to 2 gets /dev/null there before a request makes any
// descriptor: libcurl's threaded resolver makes its socket pair without close-on-exec, and in
// the lowest free numbers it would take the host's standard streams, so that what the host writes
// to standard error went into the resolver's socket.
void occupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened > 2) close(opened);  // another thread took the number meanwhile
  }
}

struct EasyDeleter {
  void operator()(CURL* handle) const { loadCurl()->easyCleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { loadCurl()->slistFreeAll(list); }
};

// OpenSSL frees its tables in an exit handler, so a request still running on a background
// thread when the host exits would go on with freed memory (loading the CA store takes long
// enough to hit this). Before curl sets OpenSSL up, ask it to keep its tables for the life of
// the process; the system reclaims them. Only an OpenSSL that is loaded already (as curl's own)
// is asked, and nothing happens when it was set up before.
void keepTlsTablesUntilProcessEnd() {
  using InitCrypto = int (*)(uint64_t, const void*);
  constexpr uint64_t kNoAtExit = 0x00080000;  // OPENSSL_INIT_NO_ATEXIT
  void* symbol = dlsym(RTLD_DEFAULT, "OPENSSL_init_crypto");
  if (!symbol) {
    if (void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD)) {
      symbol = dlsym(crypto, "OPENSSL_init_crypto");
      dlclose(crypto);  // only drops the reference RTLD_NOLOAD added
    }
  }
  if (symbol) reinterpret_cast<InitCrypto>(symbol)(kNoAtExit, nullptr);
}

void putField(std::string& out, const std::string& field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// The next field from `at`, advancing it; nothing when the input ends or is malformed.
std::optional<std::string> takeField(const std::string& in, size_t& at) {
  size_t length = 0;
  size_t digits = 0;
  for (; at < in.size() && in[at] >= '0' && in[at] <= '9' && digits < 19; ++at, ++digits)
    length = length * 10 + static_cast<size_t>(in[at] - '0');
  if (digits == 0 || at >= in.size() || in[at] != ':') return std::nullopt;
  ++at;
  if (length > in.size() - at) return std::nullopt;
  std::string field = in.substr(at, length);
  at += length;
  return field;
}

std::optional<unsigned long long> takeNumber(const std::string& in, size_t& at) {
  const auto field = takeField(in, at);
  if (!field || field->empty() || field->size() > 20) return std::nullopt;
  unsigned long long value = 0;
  for (char c : *field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return value;
}

// The margin past the exchange's own time-out that the child is given to start and answer.
constexpr std::chrono::seconds kChildMargin{15};

}  // namespace

bool prepare() {
  static std::once_flag globalInit;
  static bool ready = false;
  std::call_once(globalInit, [] {
    occupyStandardDescriptors();
    const Curl* curl = loadCurl();
    if (curl == nullptr) return;
    keepTlsTablesUntilProcessEnd();
    ready = curl->globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  return ready;
}

std::optional<std::string> post(const std::string& url, const std::string& body,
                                const Headers& headers, std::chrono::seconds timeout,
                                size_t maxReplyBytes) {
  if (!hasWebScheme(url)) return std::nullopt;

  if (!prepare()) return std::nullopt;
  occupyStandardDescriptors();
  const Curl& curl = *loadCurl();

  std::unique_ptr<CURL, EasyDeleter> easy(curl.easyInit());
  if (!easy) return std::nullopt;
  CURL* handle = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headerList;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl.slistAppend(headerList.get(), line.c_str());
    if (!grown) return std::nullopt;
    headerList.release();
    headerList.reset(grown);
  }

  // A body is sent at once rather than after a "100 Continue" round trip.
  curl_slist* grown = curl.slistAppend(headerList.get(), "Expect:");
  if (!grown) return std::nullopt;
  headerList.release();
  headerList.reset(grown);

  Collected reply;
  reply.limit = std::min(maxReplyBytes, std::numeric_limits<size_t>::max() - 1);
  bool ok = curl.easySetopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  // The host owns its signals; curl must not install a SIGALRM-based resolver time-out.
  ok = ok && curl.easySetopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_OPENSOCKETFUNCTION, &openSocket) == CURLE_OK;
  ok = ok &&
       curl.easySetopt(handle, CURLOPT_TIMEOUT, static_cast<long>(timeout.count())) == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_POST, 1L) == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size())) == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_HTTPHEADER, headerList.get()) == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK;
  ok = ok && curl.easySetopt(handle, CURLOPT_WRITEDATA, &reply) == CURLE_OK;
  if (!ok) return std::nullopt;

  const CURLcode done = curl.easyPerform(handle);
  if (done == CURLE_WRITE_ERROR && reply.cut) return std::move(reply.body);
  if (done != CURLE_OK) return std::nullopt;
  return std::move(reply.body);
}

std::optional<std::string> postInChild(const std::string& helper, const std::string& url,
                                       const std::string& body, const Headers& headers,
                                       std::chrono::seconds timeout, size_t maxReplyBytes) {
  if (!hasWebScheme(url)) return std::nullopt;
  maxReplyBytes = std::min(maxReplyBytes, std::numeric_limits<size_t>::max() - 2);
  std::string request;
  putField(request, url);
  putField(request, std::to_string(timeout.count()));
  putField(request, std::to_string(maxReplyBytes));
  putField(request, std::to_string(headers.size()));
  for (const auto& [name, value] : headers) {
    putField(request, name);
    putField(request, value);
  }
  putField(request, body);

  // As for a request made here: the socket pair must never take a closed standard stream's
  // number, not even for the moment before it is moved above 2.
  occupyStandardDescriptors();
  int error = 0;
  auto child = ConnectedChild::launch(helper, {std::to_string(getpid())}, error);
  if (!child) return std::nullopt;
  std::string answer;
  const bool whole = child->sendAndEndInput(request) &&
                     child->readToEnd(answer, maxReplyBytes + 2,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                          timeout + kChildMargin));
  child->reap();
  if (!whole || answer.empty() || answer[0] != '1') return std::nullopt;
  return answer.substr(1);
}

int serveExchange(pid_t parent) {
  // The child ends with the thread that waits for it, and so with its process; a parent that
  // was gone before this took effect is seen here.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 1;

  std::string request;
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 1;
    if (got == 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }

  std::string answer = "0";
  size_t at = 0;
  const auto url = takeField(request, at);
  const auto timeout = takeNumber(request, at);
  const auto maxReplyBytes = takeNumber(request, at);
  const auto headerCount = takeNumber(request, at);
  Headers headers;
  bool wellFormed = url && timeout && maxReplyBytes && headerCount;
  for (unsigned long long i = 0; wellFormed && i < *headerCount; ++i) {
    auto name = takeField(request, at);
    auto value = takeField(request, at);
    wellFormed = name && value;
    if (wellFormed) headers.emplace_back(std::move(*name), std::move(*value));
  }
  const auto body = wellFormed ? takeField(request, at) : std::nullopt;
  if (body && at == request.size()) {
    const auto reply =
        post(*url, *body, headers, std::chrono::seconds(*timeout), static_cast<size_t>(*maxReplyBytes));
    if (reply) answer = "1" + *reply;
  }
  for (size_t sent = 0; sent < answer.size();) {
    const ssize_t n = write(STDOUT_FILENO, answer.data() + sent, answer.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    sent += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace platform::http
