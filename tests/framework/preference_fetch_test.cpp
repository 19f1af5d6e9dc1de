// The preference server exchange: the request body built from "productPreferences" and the
// reading of the server's reply (the POST itself: tests/platform/network/http_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZeltoCrashReporterFramework/PreferenceFetch.h"

using platform::plist::Dictionary;
using platform::plist::Value;

// A key splits at its semicolons into product, version and build; a fourth field such as "extra"
// is dropped. The preference is looked up under the same full key inside the entry and keeps its
// kind, so 7 goes out unquoted; an entry lacking it sends no "preferences" member.
TEST(PreferenceRequestBody, OneObjectPerProductKeyInKeyOrder) {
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

// One key with fewer than three fields voids the whole body, even beside a well-formed key,
// whereas an absent, empty or wrongly typed list still gives a valid empty array.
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

TEST(PreferenceReply, ObjectsInOrderWithinTheBounds) {
  // The outer array and its object account for two levels, hence the subtraction; levels must be
  // at least 2, since a negative count would become a huge string length.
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
  // Missing fields become the text "(null)" in the key, and a numeric preference is turned into
  // text.
  EXPECT_EQ((*parsed)[1].productKey, "Q;(null);(null)");
  EXPECT_EQ((*parsed)[1].preference, "7");
  EXPECT_EQ((*parsed)[2].preference, std::nullopt);
  EXPECT_EQ(ParsePreferenceReply("[]").value().size(), 0u);

  // Depth and size at their bounds are read; one level or one byte more is not.
  const std::string longest = "[" + std::string(kMaxPreferenceReplyBytes - 2, ' ') + "]";
  // Refusal covers the whole reply: one element that is not an object, or one byte that is not
  // UTF-8, yields no list at all.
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
    // Cut short because some replies run to hundreds of thousands of characters.
    SCOPED_TRACE(reply.substr(0, 60));
    EXPECT_EQ(ParsePreferenceReply(reply).has_value(), read);
  }
}
