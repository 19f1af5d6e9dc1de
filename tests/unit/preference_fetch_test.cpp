// The preference server exchange: the request body built from "productPreferences", and the
// POST itself against a server on the loopback address.
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "ZeltoCrashReporterFramework/PreferenceFetch.h"
#include "platform/Http.h"
#include "tests/support/HttpServer.h"

using platform::plist::Dictionary;
using platform::plist::Value;

namespace {
// A proxy from the environment would take the loopback requests elsewhere.
const bool noProxies = [] {
  // This runs while the program's static objects are initialised, ahead of the tests, so the
  // variables are gone before the first post. The returned value only gives the lambda a variable
  // to initialise.
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
  return true;
}();
}  // namespace

TEST(PreferenceRequestBody, OneObjectPerProductKeyInKeyOrder) {
  // The outer key is split at semicolons into product, version and build, and further fields are
  // dropped, as "extra" is. The preference is the inner entry stored under the same full key:
  // without one the field is left out, and a number such as 7 stays a number.
  const Dictionary products{
      {"Studio;24.1;100",
       Dictionary{{"Studio;24.1;100", "0_1_50"}, {"PVB-level-client-setting", 1}}},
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
  // One key with too few fields voids the whole body, although the first entry is valid. The
  // result is nullopt, which differs from the "[]" given when there are no products.
  const Dictionary products{
      {"Studio;24.1;100", Dictionary{{"Studio;24.1;100", "0_1_100"}}},
      {"Studio;24.1", Dictionary{{"Studio;24.1", "0_1_100"}}},
  };
  EXPECT_EQ(ProductPreferencesRequestBody(Value(products)), std::nullopt);
}

TEST(PreferenceReply, ObjectsInOrderWithinTheBounds) {
  // The outer array and the object account for two levels, so nested(3) adds a single inner array.
  // levels must be at least 2, or the count passed to std::string would wrap.
  const auto nested = [](int levels) {
    return "[{\"product\":\"P\",\"preferences\":" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}]";
  };
  const auto parsed =
      ParsePreferenceReply(R"([{"product":"P","version":"1","build":"2","preferences":"0_1_50"},)"
                           R"({"product":"Q","preferences":7},{"version":"3"}])");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].productKey, "P;1;2");
  EXPECT_EQ((*parsed)[0].preference, "0_1_50");
  // Absent fields become the text "(null)" so that the key keeps its three parts, whereas an
  // absent preference stays nullopt. A numeric preference is turned into text.
  EXPECT_EQ((*parsed)[1].productKey, "Q;(null);(null)");
  EXPECT_EQ((*parsed)[1].preference, "7");
  EXPECT_EQ((*parsed)[2].preference, std::nullopt);
  EXPECT_EQ(ParsePreferenceReply("[]").value().size(), 0u);

  // Depth and size at their bounds are read; one level or one byte more is not.
  const std::string longest = "[" + std::string(kMaxPreferenceReplyBytes - 2, ' ') + "]";
  // longest is two brackets around kMaxPreferenceReplyBytes - 2 spaces, exactly at the bound, so
  // one trailing space tips it over. The last three show that the top level must be an array, that
  // one non-object element voids the whole reply, and that the byte ff, never valid in UTF-8, is
  // refused.
  const std::pair<std::string, bool> cases[] = {
      {nested(kMaxPreferenceReplyDepth), true},
      {nested(kMaxPreferenceReplyDepth + 1), false},
      {nested(200000), false},
      {longest, true},
      {longest + " ", false},
      {"{\"product\":\"P\"}", false},
      {"[{}, 1]", false},
      {"[{\"product\":\"\xff\"}]", false},
  };
  for (const auto& [reply, read] : cases) {
    // Shortened because some of these replies are very long.
    SCOPED_TRACE(reply.substr(0, 60));
    EXPECT_EQ(ParsePreferenceReply(reply).has_value(), read);
  }
}

TEST(HttpPost, ALongerReplyEndsOneBytePastTheBound) {
  zcrtest::HttpServer server(std::string(100000, 'x'));
  // With a bound of 1000 the result has 1001 bytes, which lets a caller tell a cut reply from one
  // that just fits.
  EXPECT_EQ(platform::http::post(server.url(), "[]", {}, std::chrono::seconds(60), 1000),
            std::string(1001, 'x'));
  // A reply of exactly the bound comes back whole, with no extra byte.
  EXPECT_EQ(platform::http::post(server.url(), "[]", {}, std::chrono::seconds(60), 100000),
            std::string(100000, 'x'));
}

TEST(HttpPost, SendsTheBodyWithItsHeadersAndReturnsTheReplyWhateverTheStatus) {
  // The server answers with status 500, yet its body must still be returned.
  zcrtest::HttpServer server(R"([{"a":1}])", 500);
  const std::string body(5000, 'x');  // long enough that curl would otherwise ask to continue
  const auto reply = platform::http::post(server.url() + "/pvb-preferences/mac/intel", body,
                                          {{"Content-Type", "application/json"}});
  EXPECT_EQ(reply, R"([{"a":1}])");
  const auto requests = server.requests();
  // Exactly one request also shows that the error status did not lead to a retry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/pvb-preferences/mac/intel");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, body);
}

TEST(HttpPost, NothingWithoutAnExchange) {
  // A failed connection gives nullopt, which stays distinct from an empty reply.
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
