// The preference server exchange: the request body built from "productPreferences", and the
// POST itself against a server on the loopback address.
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "ZeltoCrashReporterFramework/PreferenceFetch.h"
#include "platform/Http.h"
#include "support/HttpServer.h"

using platform::plist::Dictionary;
using platform::plist::Value;

namespace {
// A proxy from the environment would take the loopback requests elsewhere.
const bool noProxies = [] {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
  return true;
}();
}  // namespace

TEST(PreferenceRequestBody, OneObjectPerProductKeyInKeyOrder) {
  const Dictionary products{
      {"Studio;24.1;100", Dictionary{{"Studio;24.1;100", "0_1_50"}, {"PVB-level-client-setting", 1}}},
      {"Studio;24.2;unspecified", Dictionary{{"PVB-level-client-setting", 2}}},
      {"Tool;1;2;extra", Dictionary{{"Tool;1;2;extra", 7}}},
  };
  EXPECT_EQ(ProductPreferencesRequestBody(Value(products)),
            R"([{"product":"Studio","version":"24.1","build":"100","preferences":"0_1_50"},)"
            R"({"product":"Studio","version":"24.2","build":"unspecified"},)"
            R"({"product":"Tool","version":"1","build":"2","preferences":7}])");
}

TEST(PreferenceRequestBody, EmptyArrayWithoutProductsAndNothingForATwoFieldKey) {
  EXPECT_EQ(ProductPreferencesRequestBody(std::nullopt), "[]");
  EXPECT_EQ(ProductPreferencesRequestBody(Value(Dictionary{})), "[]");
  EXPECT_EQ(ProductPreferencesRequestBody(Value("not a dictionary")), "[]");
  const Dictionary products{
      {"Studio;24.1;100", Dictionary{{"Studio;24.1;100", "0_1_100"}}},
      {"Studio;24.1", Dictionary{{"Studio;24.1", "0_1_100"}}},
  };
  EXPECT_EQ(ProductPreferencesRequestBody(Value(products)), std::nullopt);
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
  for (const std::string& url : std::vector<std::string>{"(null)/pvb-preferences/mac/intel", hostAndPort + "/x",
                                 "file:///etc/passwd", "ftp://" + hostAndPort + "/x"}) {
    EXPECT_EQ(platform::http::post(url, "[]", {}), std::nullopt) << url;
  }
  EXPECT_TRUE(server.requests().empty());
}
