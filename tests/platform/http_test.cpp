// The HTTP POST on libcurl against a server on the loopback address: the reply's bound, the
// request as sent, and the addresses that are never tried.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Http.h"
#include "tests/support/HttpServer.h"

namespace {
// A proxy from the environment would take the loopback requests elsewhere.
const bool noProxies = [] {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
  return true;
}();
}  // namespace

TEST(HttpPost, ALongerReplyEndsOneBytePastTheBound) {
  zcrtest::HttpServer server(std::string(100000, 'x'));
  EXPECT_EQ(platform::http::post(server.url(), "[]", {}, std::chrono::seconds(60), 1000),
            std::string(1001, 'x'));
  EXPECT_EQ(platform::http::post(server.url(), "[]", {}, std::chrono::seconds(60), 100000),
            std::string(100000, 'x'));
}

TEST(HttpPost, SendsTheBodyWithItsHeadersAndReturnsTheReplyWhateverTheStatus) {
  zcrtest::HttpServer server(R"([{"a":1}])", 500);
  const std::string body(5000, 'x');  // long enough that curl would otherwise ask to continue
  const auto reply = platform::http::post(server.url() + "/pvb-preferences/mac/intel", body,
                                          {{"Content-Type", "application/json"}});
  EXPECT_EQ(reply, R"([{"a":1}])");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/pvb-preferences/mac/intel");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, body);
}

TEST(HttpPost, NothingWithoutAnExchange) {
  EXPECT_EQ(platform::http::post(zcrtest::HttpServer::unusedUrl(), "[]", {}), std::nullopt);
  // Only http and https: other schemes, and addresses without a scheme, are never tried.
  zcrtest::HttpServer server("[]");
  const std::string hostAndPort = server.url().substr(std::string("http://").size());
  for (const std::string& url :
       std::vector<std::string>{"(null)/pvb-preferences/mac/intel", hostAndPort + "/x",
                                "file:///etc/passwd", "ftp://" + hostAndPort + "/x"}) {
    EXPECT_EQ(platform::http::post(url, "[]", {}), std::nullopt) << url;
  }
  EXPECT_TRUE(server.requests().empty());
}
