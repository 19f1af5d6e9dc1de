// UTF-8 as the platform layer reads it: the repair that makes text valid, the decoding of one
// character and the validity test, which all count an ill-formed part alike.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/Utf8.h"

TEST(Utf8Repair, ReplacesEachIllFormedSequenceByOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // two- and four-byte characters
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80\x80", r + r},  // lone continuation bytes
      {"\xC0\xAF", r + r},  // overlong form
      {"\xE2\x82", r},      // cut three-byte character: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xF0\x9F\x98"
       "x",
       r + "x"},
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"end\xC3", "end" + r},
  };
  for (const auto& c : cases) {
    char out[64];
    const size_t length = platform::copyAsValidUtf8(c.in.data(), c.in.size(), out, sizeof out);
    EXPECT_EQ(std::string(out, length), c.out) << c.in;
    EXPECT_EQ(out[length], '\0');
  }
  char small[4];
  EXPECT_EQ(platform::copyAsValidUtf8("ab\xC3\xA9", 4, small, sizeof small),
            2u);  // é does not fit whole
  EXPECT_STREQ(small, "ab");
  EXPECT_EQ(platform::copyAsValidUtf8("a\xFF", 2, small, sizeof small), 1u);
}

TEST(Utf8Decode, GivesEachCharacterOrOneReplacementPerIllFormedPart) {
  const struct {
    std::string in;
    char32_t code;
    size_t consumed;
  } cases[] = {
      {"A", U'A', 1},
      {"\xC2\xA0x", 0xA0, 2},
      {"\xE3\x80\x80", 0x3000, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xFF", 0xFFFD, 1},
      {"\xC0\xA0", 0xFFFD, 1},          // an overlong blank is no blank
      {"\xE2\x80", 0xFFFD, 2},          // cut short: one part
      {"\xF0\xE3\x80\x80", 0xFFFD, 1},  // a lead byte without its continuation
      {"\xED\xA0\x80", 0xFFFD, 1},      // a surrogate
  };
  for (const auto& c : cases) {
    size_t consumed = 0;
    EXPECT_EQ(platform::decodeUtf8(c.in.data(), c.in.size(), consumed), c.code) << c.in;
    EXPECT_EQ(consumed, c.consumed) << c.in;
  }
}

TEST(Utf8Decode, ValidExactlyWhenTheRepairChangesNothing) {
  for (const std::string text :
       {"", "plain", "caf\xC3\xA9", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "a\xFF", "\xC0\xAF",
        "\xED\x9F\xBF", "\xED\xA0\x80", "end\xC3", "\xE2\x82"}) {
    char out[64];
    const size_t length = platform::copyAsValidUtf8(text.data(), text.size(), out, sizeof out);
    EXPECT_EQ(platform::isValidUtf8(text.data(), text.size()), std::string(out, length) == text)
        << text;
  }
}
