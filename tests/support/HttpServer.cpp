/*
 * Answers HTTP requests on a loopback port, one connection at a time on a background thread, and
 * keeps what it parsed. The constructor opens the listener before the thread starts; serve()
 * accepts, handle() reads one request, stores it under the mutex and then replies. Since storing
 * comes before the reply, waitForRequests() can return while the client is still waiting for its
 * answer.
 */
#include "tests/support/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zcrtest {
namespace {

// The longest wait for further bytes of a request. A client silent for 5 s has its connection
// closed without a reply, and its request is not recorded.
constexpr int kIoTimeoutMs = 5000;

// A socket bound to a free loopback port, listening when asked; the port goes to `port`.
int bindLoopback(int& port, bool listening) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // The port stays zero, which asks the kernel for any free one; getsockname then reads back its
  // choice.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && listen(fd, 16) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error(listening ? "bind/listen" : "bind");
  }
  port = ntohs(address.sin_port);
  return fd;
}

int listenOnLoopback(int& port) { return bindLoopback(port, true); }

// Also true on a hangup or error, which poll reports unasked; the read that follows then tells
// them apart from data.
bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

std::string lower(std::string text) {
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

HttpServer::HttpServer(std::string replyBody, int status, std::chrono::milliseconds replyDelay)
    : reply_(std::move(replyBody)), status_(status), replyDelay_(replyDelay) {
  listener_ = listenOnLoopback(port_);
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  // Joining before the close keeps the thread from polling a descriptor that is already closed or
  // reused.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (requests().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look catches a request that arrived during the final sleep, and makes a timeout of
  // zero a plain check.
  return requests().size() >= count;
}

std::string HttpServer::unusedUrl() {
  // Bound and never listened on: connections are refused, and the port stays held for the rest
  // of the process, so no other test's server can be given it and receive this test's requests.
  int port = 0;
  bindLoopback(port, false);
  return "http://127.0.0.1:" + std::to_string(port);
}

void HttpServer::serve() {
  while (!stop_) {
    // The short wait bounds how long an idle server takes to notice stop_, about 50 ms.
    if (!readable(listener_, 50)) continue;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // While a reply is delayed or held here, further connections wait in the listen backlog and
    // are not recorded yet.
    handle(connection);
    close(connection);
  }
}

void HttpServer::handle(int connection) {
  std::string data;
  char buffer[4096];
  auto fill = [&] {
    if (!readable(connection, kIoTimeoutMs)) return false;
    const ssize_t got = read(connection, buffer, sizeof buffer);
    if (got <= 0) return false;
    data.append(buffer, static_cast<size_t>(got));
    return true;
  };
  std::string::size_type headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return;
  }

  HttpRequest request;
  const std::string head = data.substr(0, headerEnd);
  std::string::size_type lineStart = 0;
  bool first = true;
  while (lineStart <= head.size()) {
    auto lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string::npos) lineEnd = head.size();
    const std::string line = head.substr(lineStart, lineEnd - lineStart);
    if (first) {
      // For "POST /submit HTTP/1.1" the spaces are at 4 and 12, so the target is the 7 characters
      // from 5 on.
      const auto space = line.find(' ');
      request.method = line.substr(0, space);
      const auto second = line.find(' ', space + 1);
      request.target = line.substr(space + 1, second - space - 1);
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
      request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    lineStart = lineEnd + 2;
  }
  size_t length = 0;
  if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
    length = std::stoul(found->second);
  }
  // Bytes read past the header end already belong to the body. Without a Content-Length nothing
  // more is awaited.
  request.body = data.substr(headerEnd + 4);
  while (request.body.size() < length) {
    // fill() appends to data, so it is emptied first to add just the new bytes to the body.
    data.clear();
    if (!fill()) return;
    request.body += data;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  std::this_thread::sleep_for(replyDelay_);
  // Counts in steps of 10 ms up to 60000. Checking stop_ too lets the destructor end a hold early.
  for (int waited = 0; held_ && !stop_ && waited < 60000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string response = "HTTP/1.1 " + std::to_string(status_) + " Reply\r\n" +
                               "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply_.size()) + "\r\nConnection: close\r\n\r\n" +
                               reply_;
  size_t sent = 0;
  while (sent < response.size()) {
    // MSG_NOSIGNAL turns a client that has gone away into an error return instead of a SIGPIPE
    // that would end the test process. A send may take part of the data, hence the loop.
    const ssize_t wrote = send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return;
    sent += static_cast<size_t>(wrote);
  }
}

}  // namespace zcrtest
