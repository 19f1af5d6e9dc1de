// A host setting's sources and the kinds of value each may hold.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/storage/Bundle.h"
#include "platform/storage/HostSettings.h"
#include "tests/support/Scenario.h"

using platform::Bundle;
using zcrtest::Scenario;

namespace {

constexpr platform::HostSetting kSetting = {"ZCR_TEST_SETTING", "HostKey", "FrameworkKey"};

// Each call with the same name writes the same Info.plist again, and the bundle is then opened
// anew, so a case sees its own keys. The dereference relies on the write having made the folder.
Bundle plainBundle(const Scenario& s, const std::string& name, const std::string& rawXml) {
  Scenario::writeFile(s.root() + "/" + name + "/Info.plist", Scenario::plistXml({}, rawXml));
  return *Bundle::atPath(s.root() + "/" + name);
}

}  // namespace

TEST(HostSettings, ValuesOfEachKindAndWhatIsPassedOver) {
  Scenario s;
  const Bundle framework =
      plainBundle(s, "framework", "<key>FrameworkKey</key><string>from framework</string>");
  // Numbers come back as decimal text. 18446744073709551615 is 2^64 - 1, past the signed 64-bit
  // range, and must keep its value and sign.
  struct Case {
    const char* hostXml;
    const char* value;  // null: the framework's
  } cases[] = {
      {"<key>HostKey</key><string>text</string>", "text"},
      {"<key>HostKey</key><string></string>", ""},  // an empty text counts
      {"<key>HostKey</key><false/>", "false"},
      {"<key>HostKey</key><integer>0</integer>", "0"},
      {"<key>HostKey</key><integer>18446744073709551615</integer>", "18446744073709551615"},
      {"<key>HostKey</key><array/>", nullptr},  // another kind is passed over
      {"<key>OtherKey</key><string>x</string>", nullptr},
  };
  // A variable left over from the caller's environment would win over every case below.
  unsetenv(kSetting.environment);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostXml);
    const Bundle host = plainBundle(s, "host", c.hostXml);
    // The framework always offers a value, so a host value that is passed over shows as "from
    // framework" and not as a missing result.
    const auto chosen = platform::resolveSetting(kSetting, &host, &framework);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->value, c.value ? c.value : "from framework");
    // The source must name the bundle and key that supplied the value, so a right value from the
    // wrong place fails too.
    EXPECT_EQ(chosen->source, c.value ? "the application's Info.plist key HostKey"
                                      : "the framework's Info.plist key FrameworkKey");
  }
  // An empty variable counts as unset; a set one goes first.
  const Bundle host = plainBundle(s, "host", "<key>HostKey</key><string>text</string>");
  setenv(kSetting.environment, "", 1);
  // Either bundle may be null; here the host alone answers.
  EXPECT_EQ(platform::resolveSetting(kSetting, &host, nullptr)->value, "text");
  setenv(kSetting.environment, "from environment", 1);
  EXPECT_EQ(platform::resolveSetting(kSetting, &host, &framework)->value, "from environment");
  // Without this the variable would still supply a value below, where no source may be left.
  unsetenv(kSetting.environment);
  EXPECT_FALSE(platform::resolveSetting(kSetting, nullptr, nullptr));
}

TEST(HostSettings, FlagsReadYesAndNoInTheirUsualSpellings) {
  for (const char* yes : {"1", "true", "TRUE", "Yes"}) EXPECT_EQ(platform::settingFlag(yes), true);
  for (const char* no : {"0", "false", "False", "NO"}) EXPECT_EQ(platform::settingFlag(no), false);
  // The whole text has to match: " 1" is not trimmed, and "2" does not count as yes for being
  // nonzero.
  for (const char* neither : {"", "2", "off?", " 1"}) EXPECT_FALSE(platform::settingFlag(neither));
}
