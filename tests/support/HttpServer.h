// A tiny HTTP/1.1 server on 127.0.0.1 for tests: every request gets the same canned reply, and
// every request is kept for the test to inspect. It serves on its own thread until destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zcrtest {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpServer {
 public:
  // `replyDelay` holds each reply back after its request has been recorded.
  explicit HttpServer(std::string replyBody, int status = 200,
                      std::chrono::milliseconds replyDelay = std::chrono::milliseconds(0));
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>
  std::vector<HttpRequest> requests() const;
  // Waits until `count` requests have been served or the time is up.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // While held, replies wait (at most 60 s) after their requests have been recorded, so a test
  // can act while a request is surely still out.
  void holdReplies() { held_ = true; }
  void releaseReplies() { held_ = false; }

  // An address on which nothing listens (a port bound, never listened on, held until exit).
  static std::string unusedUrl();

 private:
  void serve();
  void handle(int connection);

  std::string reply_;
  int status_;
  std::chrono::milliseconds replyDelay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace zcrtest
