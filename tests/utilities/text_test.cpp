// The text helpers: UTF-8 repair, checks and cuts, trimming of the two blank sets, splitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utilities/source/Text.h"

// A sequence that starts well and is cut off counts as one part, so E2 82 gives one replacement.
// Where the second byte can never follow the first, as in C0 AF, ED A0 or F4 90, each byte is
// replaced by itself. The literal "a\xff" "b" is split because b is a hex digit and would join the
// escape.
TEST(Text, ValidUtf8ReplacesEachIllFormedPartOnce) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain \xc3\xa9 \xf0\x9f\x98\x80", "plain \xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xe2\x82", "\uFFFD"},  // a cut sequence: one replacement
      {"\xe2\x82x", "\uFFFDx"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // an overlong form
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.bytes), c.text) << c.bytes;
}

TEST(Text, TrimmingTakesTheBlanksOfItsSetFromBothEndsOnly) {
  const std::string nbsp = "\xC2\xA0", hair = "\xE2\x80\x8A", narrowNbsp = "\xE2\x80\xAF",
                    mathSpace = "\xE2\x81\x9F", ogham = "\xE1\x9A\x80",
                    ideographic = "\xE3\x80\x80";
  // These two count as newlines, so trimBlanks leaves them in place and only trimBlanksAndNewlines
  // takes them.
  const std::string nextLine = "\xC2\x85", lineSeparator = "\xE2\x80\xA8";
  // F0 announces four bytes, but the E3 after it cannot continue it. The ideographic space is
  // therefore still a character of its own and is trimmed, while F0 stays.
  const std::string overlongSpace = "\xC0\xA0", lead = "\xF0";
  const struct {
    std::string in;
    std::string blanks;             // trimBlanks
    std::string blanksAndNewlines;  // trimBlanksAndNewlines
  } cases[] = {
      {" \tabc\t ", "abc", "abc"},
      {nbsp + "a b" + ideographic, "a b", "a b"},
      {hair + "x" + narrowNbsp + mathSpace + ogham, "x", "x"},
      {"\nabc\r\n", "\nabc\r\n", "abc"},
      {lineSeparator + "abc" + nextLine, lineSeparator + "abc" + nextLine, "abc"},
      {"\v\fa", "\v\fa", "a"},
      {"   ", "", ""},
      {"", "", ""},
      // Bytes that do not decode are no blank: an overlong space stays, as does a lead byte whose
      // character a blank cuts short.
      {overlongSpace + "a", overlongSpace + "a", overlongSpace + "a"},
      {"a" + lead + ideographic, "a" + lead, "a" + lead},
      {"\xFF ", "\xFF", "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimBlanks(c.in), c.blanks) << c.in;
    EXPECT_EQ(trimBlanksAndNewlines(c.in), c.blanksAndNewlines) << c.in;
  }
}

// There is one field more than there are separators, so the empty text still gives one empty
// field.
TEST(Text, SplitKeepsEveryFieldBetweenSeparators) {
  EXPECT_EQ(split("a_b__c", '_'), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("_", '_'), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(split("", '_'), (std::vector<std::string>{""}));
  EXPECT_EQ(split("plain", ';'), (std::vector<std::string>{"plain"}));
}

TEST(Text, CutsNeverSplitACharacter) {
  const std::string e = "\xC3\xA9";  // two bytes
  EXPECT_EQ(utf8Head("ab" + e + "c", 3), "ab");
  EXPECT_EQ(utf8Head("ab" + e + "c", 4), "ab" + e);
  EXPECT_EQ(utf8Head("ab", 10), "ab");
  EXPECT_EQ(utf8Tail("a" + e + "bc", 4), e + "bc");
  EXPECT_EQ(utf8Tail("a" + e + "bc", 3), "bc");
  EXPECT_EQ(utf8Tail("ab", 10), "ab");
  EXPECT_EQ(characterCount("a" + e + "\xF0\x9F\x98\x80"), 3u);
  EXPECT_TRUE(isValidUtf8("a" + e));
  EXPECT_FALSE(isValidUtf8("a\xC3"));
}
