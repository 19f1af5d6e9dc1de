// The preference list, the product preference with throttle and switch, the workflow overrides
// and the report send preference, called in this process with a fresh $HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "ZeltoCrashReporterFramework/Preferences.h"
#include "delivery/Preferences.h"
#include "platform/storage/Files.h"
#include "platform/system/User.h"
#include "tests/support/BinaryPlist.h"
#include "tests/support/EarlyHome.h"

namespace fs = std::filesystem;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;
using Lines = std::vector<std::string>;
using namespace std::string_literals;

namespace {

// Must agree with what SetUp assigns: version 24.1 comes from zeltoProductVersion, and the absent
// build is spelled "unspecified".
const std::string kKey = "Studio;24.1;unspecified";

// The functions under test take their input from process-wide variables and one file, so the
// fixture resets both before each test; some tests change UserLibrary or the version and rely on
// that reset.
class Preferences : public ::testing::Test {
 protected:
  void SetUp() override {
    UserLibrary = "~/Library";
    sApplicationName = "Studio";
    sApplicationVersion = "7";
    zeltoProductVersion = "24.1";
    // An absent build differs from an empty one: ProductKey() writes "unspecified" for the first
    // and leaves the field blank for the second.
    zeltoProductBuild = std::nullopt;
    disableCrashReporting = "0";
    path = zcrtest::earlyHome() + "/Library/Preferences/com.zelto.crashreporter.plist";
    // Removes the folder and not just the file, so that tests can start from a home where nothing
    // was saved yet.
    fs::remove_all(zcrtest::earlyHome() + "/Library/Preferences");
  }
  // Puts the list in place without going through the store's own saving code, so a test's starting
  // state does not depend on what it checks.
  void write(const Dictionary& list) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << platform::plist::toXml(Value(list));
  }
  // Reads the file directly instead of through GetPlist(). A missing or unreadable file gives an
  // empty dictionary, so a later at() on the result throws and fails the test.
  Dictionary onDisk() {
    auto root = platform::plist::readFile(path);
    return root && root->dictionary() ? *root->dictionary() : Dictionary();
  }
  static std::string guidKey() { return "guid_" + platform::currentUserLoginName(); }
  // The product key appears twice: once for the product's entry, and again inside it for the
  // preference text.
  static Dictionary productPreferences(const std::string& text) {
    return {{kKey, Dictionary{{kKey, text}}}};
  }
  // The captured log keeps growing, so a test notes its length first and later compares just the
  // lines added since.
  std::size_t mark() { return zcrtest::clientLogMessages().size(); }

  std::string path;
};

// The expected buckets fit (value + 1) * 100 / 256 rounded down: "02" gives 300 / 256, so 1, and
// "fe" gives 25500 / 256, so 99. Letter case does not matter, and -1 marks a prefix that is not
// two hex digits.
TEST(ThrottleBucket, FromTheFirstTwoHexDigits) {
  const std::pair<const char*, int> cases[] = {
      {"00", 0},   {"01", 0},   {"02", 1},  {"7f", 50}, {"80", 50}, {"fe", 99},
      {"ff", 100}, {"FF", 100}, {"zz", -1}, {"0g", -1}, {"f", -1},  {"", -1},
  };
  for (const auto& [prefix, bucket] : cases) {
    // With the tail appended, the prefix "f" is read as "f-" and the empty one as "-0", which is
    // why both count as not hexadecimal.
    EXPECT_EQ(ThrottleBucket(std::string(prefix) + "-0000-4000-8000-000000000000"), bucket)
        << prefix;
  }
}

// In a text such as "0_1_50" the second field is the switch, where 0 means off, and the third is
// the throttle percentage. A client is throttled when its bucket is strictly above the percentage.
TEST_F(Preferences, ThrottleAndSwitchDecisions) {
  struct Case {
    const char* text;
    const char* idPrefix;  // the stored id's first two characters
    bool throttled;
    bool switchedOff;  // asked only when not throttled, as the initialisation does
    Lines log;
  };
  // At 50 percent the ids 7f, 80 and 81 all fall in bucket 50 and pass, while 82 falls in 51 and
  // is throttled. An id without a valid prefix has bucket -1, which is not above even 0. A missing
  // or empty third field skips throttling without a log line, yet the switch in "0_0" still works.
  const Case cases[] = {
      {"0_1_100",
       "7f",
       false,
       false,
       {"[INFO] Throttle percentage set in preference: 100",
        "[INFO] Throttle bucket for current UUID is 50.000000"}},
      {"0_1_0",
       "00",
       false,
       false,
       {"[INFO] Throttle percentage set in preference: 0",
        "[INFO] Throttle bucket for current UUID is 0.000000"}},
      {"0_1_0",
       "02",
       true,
       false,
       {"[INFO] Throttle percentage set in preference: 0",
        "[INFO] Throttle bucket for current UUID is 1.000000",
        "[ERROR] ZeltoCrashReporterInitialize:Client disabled by user throttling from CR server"}},
      {"0_1_50",
       "7f",
       false,
       false,
       {"[INFO] Throttle percentage set in preference: 50",
        "[INFO] Throttle bucket for current UUID is 50.000000"}},
      {"0_1_50",
       "80",
       false,
       false,
       {"[INFO] Throttle percentage set in preference: 50",
        "[INFO] Throttle bucket for current UUID is 50.000000"}},
      {"0_1_50",
       "81",
       false,
       false,
       {"[INFO] Throttle percentage set in preference: 50",
        "[INFO] Throttle bucket for current UUID is 50.000000"}},
      {"0_1_50",
       "82",
       true,
       false,
       {"[INFO] Throttle percentage set in preference: 50",
        "[INFO] Throttle bucket for current UUID is 51.000000",
        "[ERROR] ZeltoCrashReporterInitialize:Client disabled by user throttling from CR server"}},
      {"0_0_100",
       "ff",
       false,
       true,
       {"[INFO] Throttle percentage set in preference: 100",
        "[INFO] Throttle bucket for current UUID is 100.000000",
        "[INFO] ZeltoCrashReporterInitialize:Client disabled in product preferences",
        "[ERROR] CRClient is disabled from server side either using product preference or the "
        "user is throttled"}},
      {"0_0_0",
       "ff",
       true,
       false,
       {"[INFO] Throttle percentage set in preference: 0",
        "[INFO] Throttle bucket for current UUID is 100.000000",
        "[ERROR] ZeltoCrashReporterInitialize:Client disabled by user throttling from CR server"}},
      {"0_1_0",
       "zz",
       false,
       false,
       {"[INFO] Throttle percentage set in preference: 0",
        "[INFO] Throttle bucket for current UUID is -1.000000"}},
      {"0_1_abc",
       "01",
       false,
       false,  // not a number reads 0; bucket 0 is not above it
       {"[INFO] Throttle percentage set in preference: 0",
        "[INFO] Throttle bucket for current UUID is 0.000000"}},
      {"0_1_", "ff", false, false, {}},
      {"0_1", "ff", false, false, {}},
      {"0_0",
       "ff",
       false,
       true,
       {"[INFO] ZeltoCrashReporterInitialize:Client disabled in product preferences",
        "[ERROR] CRClient is disabled from server side either using product preference or the "
        "user is throttled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " id " + c.idPrefix);
    // A throttled case leaves this at "1", which would spoil the next case's check.
    disableCrashReporting = "0";
    // The two-character prefix and the six characters after it complete the first group of eight
    // in the id.
    write({{"productPreferences", productPreferences(c.text)},
           {guidKey(), std::string(c.idPrefix) + "A1B2C3-1111-4222-8333-444455556666"}});
    const std::size_t before = mark();
    const bool throttled = ApplyThrottling();
    // The short circuit matters for "0_0_0" with id "ff": asking for the switch as well would add
    // its log lines to those of the throttling.
    const bool off = !throttled && IsProductSwitchedOff();
    EXPECT_EQ(throttled, c.throttled);
    EXPECT_EQ(off, c.switchedOff);
    // Throttling sets this flag; a product switched off by its preference is reported through the
    // return value and leaves the flag at "0".
    EXPECT_EQ(disableCrashReporting, c.throttled ? "1" : "0");
    EXPECT_EQ(zcrtest::clientLogSince(before), c.log);
  }
}

TEST_F(Preferences, PerUserIdIsMadeOnceAndNotWhenThrottlingIsOff) {
  // Empty throttle part: no id is made.
  write({{"productPreferences", productPreferences("0_1_")}});
  ApplyThrottling();
  EXPECT_EQ(onDisk().count(guidKey()), 0u);

  write({{"productPreferences", productPreferences("0_1_100")}});
  // A percentage is present now, so a bucket is needed; the id made for it is stored in the list.
  ApplyThrottling();
  Dictionary list = onDisk();
  ASSERT_EQ(list.count(guidKey()), 1u);
  const std::string id = *list.at(guidKey()).string();
  ASSERT_EQ(id.size(), 36u);
  // Uppercase hex groups of 8, 4, 4, 4 and 12 characters with four hyphens make 36; positions 8
  // and 23 are the first and last hyphen.
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[23], '-');
  // Once stored, the id is returned unchanged, which keeps the user in the same throttle bucket
  // from run to run.
  EXPECT_EQ(GetPerUserId(), id);
  EXPECT_EQ(*onDisk().at(guidKey()).string(), id);
}

// Asking for the id does not create the preference file. Until something else does, as
// SeedProductPreference() would, two calls give two different ids, so the bucket can change as
// well.
TEST_F(Preferences, WithoutAFileTheIdServesOneInitialisationOnly) {
  auto first = GetPerUserId();
  auto second = GetPerUserId();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Preferences, UnexpectedKindsCountAsAbsent) {
  // An id that is not a text is replaced; entries that are not dictionaries or texts leave the
  // product on and unthrottled; nothing throws.
  write({{"productPreferences", productPreferences("0_1_0")}, {guidKey(), Value(int64_t(5))}});
  ApplyThrottling();
  ASSERT_NE(onDisk().at(guidKey()).string(), nullptr);

  // Three wrong shapes: the product's entry is a number, its preference is the number 0, and its
  // preference is an array holding a text that would otherwise throttle and switch off.
  const Value odd[] = {Value(int64_t(1)), Value(Dictionary{{kKey, Value(int64_t(0))}}),
                       Value(Dictionary{{kKey, Value(Array{"0_0_0"})}})};
  for (const Value& v : odd) {
    write({{"productPreferences", Dictionary{{kKey, v}}}});
    EXPECT_FALSE(ApplyThrottling());
    EXPECT_FALSE(IsProductSwitchedOff());
  }
  write({{"productPreferences", Value("0_0_0")}});
  EXPECT_FALSE(ApplyThrottling());
  EXPECT_FALSE(IsProductSwitchedOff());
  SeedProductPreference();  // a "productPreferences" of the wrong kind is replaced
  // The seeded "0_1_100" means switched on and unthrottled, because the highest bucket, 100, is
  // not above 100.
  EXPECT_EQ(onDisk().at("productPreferences"), Value(productPreferences("0_1_100")));
}

// The user level is examined before the PVB level. At either one, 0 stops the client, 1 lets it go
// on but sets disableCrashReporting, and 2 enables it. A user-level 1 ends the chain, whereas a
// user-level 2 still lets a PVB-level 0 stop the client. Other numbers and kinds are ignored,
// though the text "0" counts as 0.
TEST_F(Preferences, OverrideChain) {
  struct Case {
    const char* name;
    // Left empty, the setting is missing from the written list altogether, which differs from a
    // setting with an unusable value.
    std::optional<Value> user;
    std::optional<Value> pvb;
    // Differs from kKey in the last case to show that a setting stored for another build has no
    // effect on this one.
    std::string pvbKey;
    bool stop;
    // Independent of stop: the value 1 gives "1" here with stop false, and the value 0 gives "0"
    // with stop true.
    const char* flag;
    Lines log;
  };
  const std::string stopLine = "[ERROR] CR is disabled, Zelto CR Daemon will not be launched";
  const Case cases[] = {
      {"none", {}, {}, kKey, false, "0", {}},
      {"user 0",
       Value(0),
       {},
       kKey,
       true,
       "0",
       {"[ERROR] Always Disable is set in prefernce",
        "[ERROR] Client is disabled in CR preference for workflow Always Disable with override "
        "key: User-level-client-setting",
        stopLine}},
      {"user 1 shields the PVB level",
       Value(1),
       Value(0),
       kKey,
       false,
       "1",
       {"[INFO] Enable for marking session",
        "[ERROR] Client is disabled in CR preference for workflow Enable For Marking Session "
        "with override key: User-level-client-setting"}},
      {"user 2 does not shield",
       Value(2),
       Value(0),
       kKey,
       true,
       "0",
       {"[INFO] Always Enable is set in prefernce", "[ERROR] Always Disable is set in prefernce",
        stopLine}},
      {"user 5", Value(5), {}, kKey, false, "0", {}},
      {"user text 0",
       Value("0"),
       {},
       kKey,
       true,
       "0",
       {"[ERROR] Always Disable is set in prefernce",
        "[ERROR] Client is disabled in CR preference for workflow Always Disable with override "
        "key: User-level-client-setting",
        stopLine}},
      {"user dictionary", Value(Dictionary{}), {}, kKey, false, "0", {}},
      {"pvb 0",
       {},
       Value(0),
       kKey,
       true,
       "0",
       {"[ERROR] Always Disable is set in prefernce", stopLine}},
      {"pvb 1", {}, Value(1), kKey, false, "1", {"[INFO] Enable for marking session"}},
      {"pvb 2", {}, Value(2), kKey, false, "0", {"[INFO] Always Enable is set in prefernce"}},
      {"pvb 5", {}, Value(5), kKey, false, "0", {}},
      {"pvb of another build", {}, Value(0), "Studio;24.1;100", false, "0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed because the cases with value 1 leave the flag at "1".
    disableCrashReporting = "0";
    Dictionary list;
    // The user setting sits at the top of the list, while the PVB setting lives inside the
    // product's own entry, next to its preference text.
    if (c.user) list.emplace("User-level-client-setting", *c.user);
    if (c.pvb)
      list.emplace("productPreferences",
                   Dictionary{{c.pvbKey, Dictionary{{c.pvbKey, "0_1_100"},
                                                    {"PVB-level-client-setting", *c.pvb}}}});
    write(list);
    const std::size_t before = mark();
    EXPECT_EQ(IsClientDisabledByWorkflowOverrides(), c.stop);
    EXPECT_EQ(disableCrashReporting, c.flag);
    EXPECT_EQ(zcrtest::clientLogSince(before), c.log);
  }
}

TEST_F(Preferences, NewProductVersionDropsTheUserOverrideOnlyOnItsFirstRun) {
  write({{"User-level-client-setting", Value(0)}, {"always_never_send", Value(2)}});
  // Seeding the preference first creates the product's entry; the new-version step then resets the
  // remaining keys and must leave that entry alone.
  SeedProductPreference();
  SeedNewProductVersion();
  Dictionary list = onDisk();
  EXPECT_EQ(list.count("User-level-client-setting"), 0u);
  EXPECT_EQ(list.at("productPreferences"), Value(productPreferences("0_1_100")));
  // The earlier 2, meaning never send, goes back to 0, so the user is asked again after a new
  // version.
  EXPECT_EQ(list.at("always_never_send"), Value(0));
  EXPECT_EQ(list.at("search_solution"), Value(0));
  EXPECT_EQ(list.at("closeOnCRCNNotFoundFlag"), Value(0));
  EXPECT_EQ(list.at("lastCrash_Studio_24.1_unspecified"), Value("-1"));
  // Named as the daemon and the crash reporter read them, the absent build reaching them empty.
  const delivery::ProductKeys read = delivery::productKeys(list, "Studio", "7", "24.1", "");
  EXPECT_EQ(read.suppressCrash, "SuppressCrash_Studio_24.1_unspecified");
  // Looking the values up by the reader's names makes at() throw if the writing and reading sides
  // ever disagree on a key's spelling.
  EXPECT_EQ(list.at(read.suppressCrash), Value(0));
  EXPECT_EQ(list.at(read.dialogShown), Value(0));
  EXPECT_EQ(list.at(read.lastCrash), Value("-1"));
  EXPECT_FALSE(IsClientDisabledByWorkflowOverrides());

  // Set after the first run, the override stops every later run of this version, and the
  // second run changes none of the new-version keys.
  list.insert_or_assign("User-level-client-setting", Value(0));
  // The key already exists from the first run, so a plain emplace would leave the old 0 in place
  // and weaken the check.
  list.insert_or_assign("always_never_send", Value(1));
  list.insert_or_assign("productPreferences", Value(productPreferences("0_0_7")));
  write(list);
  SeedProductPreference();
  SeedNewProductVersion();
  // Comparing the whole list also shows that an existing "0_0_7" is not replaced by the default
  // preference.
  EXPECT_EQ(onDisk(), list);
  EXPECT_TRUE(IsClientDisabledByWorkflowOverrides());
}

// The key families treat empty fields differently. lastCrash and ProductKey() keep an empty
// version and build as they are, while SuppressCrash and CRDialogShown fall back to the
// application version 7 and "unspecified".
TEST_F(Preferences, VersionKeysWithAnEmptyProductVersion) {
  zeltoProductVersion = "";
  zeltoProductBuild = "";
  write({});
  SeedNewProductVersion();
  Dictionary list = onDisk();
  EXPECT_EQ(list.count("lastCrash_Studio__"), 1u);
  EXPECT_EQ(list.count("SuppressCrash_Studio_7_unspecified"), 1u);
  EXPECT_EQ(list.count("CRDialogShown_Studio_7_unspecified"), 1u);
  EXPECT_EQ(ProductKey(), "Studio;;");
  // Unlike an empty version, an absent one does make ProductKey() use the application version.
  zeltoProductVersion = std::nullopt;
  zeltoProductBuild = "100";
  EXPECT_EQ(ProductKey(), "Studio;7;100");
}

TEST_F(Preferences, StoreReadsAnyEncodingAndWritesPrivately) {
  // A missing file reads as an empty list, but CopyPreferenceDomain() still tells it apart from a
  // file that exists and cannot be parsed.
  EXPECT_TRUE(GetPlist().empty());
  EXPECT_FALSE(CopyPreferenceDomain().has_value());
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "this is not a property list";
  EXPECT_TRUE(GetPlist().empty());
  EXPECT_TRUE(CopyPreferenceDomain().has_value());  // the file exists, so the domain does
  // Saving works over an unparsable file and replaces its content.
  SavePlist(SerializePlist({{"a", Value(1)}}));
  EXPECT_EQ(onDisk(), (Dictionary{{"a", Value(1)}}));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  // With nothing serialized the save is skipped, so the earlier content has to survive.
  SavePlist(std::nullopt);
  EXPECT_EQ(GetValueFromPlist("a"), Value(1));
  EXPECT_FALSE(GetValueFromPlist("b").has_value());

  // A top level that is not a dictionary reads as empty.
  std::ofstream(path) << platform::plist::toXml(Value(Array{1, 2}));
  EXPECT_TRUE(GetPlist().empty());
}

TEST_F(Preferences, FirstSaveMakesTheFolder) {
  // Guards the test itself: with the folder already there, the check below would not show that
  // saving creates it.
  ASSERT_FALSE(fs::exists(fs::path(path).parent_path()));
  SeedProductPreference();
  EXPECT_EQ(onDisk().at("productPreferences"), Value(productPreferences("0_1_100")));
}

// Reading follows the link, but saving refuses it, so neither the link nor the file it points to
// changes. The seeding calls give no sign of this, while SetCRReportSendPreference() returns
// false.
TEST_F(Preferences, SymbolicLinkLocationIsReadButNeverWritten) {
  const std::string target = zcrtest::earlyHome() + "/elsewhere.plist";
  std::ofstream(target) << platform::plist::toXml(
      Value(Dictionary{{"always_never_send", Value(1)}}));
  fs::create_directories(fs::path(path).parent_path());
  fs::create_symlink(target, path);
  // Kept as raw bytes, so even a rewrite of the same values in another layout would be noticed.
  const std::string before = *platform::readFile(target);
  EXPECT_EQ(zcr::GetCRReportSendPreference(), 1);
  SeedProductPreference();
  SeedNewProductVersion();
  EXPECT_FALSE(zcr::SetCRReportSendPreference(2));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(*platform::readFile(target), before);
}

TEST_F(Preferences, RootGivesAnotherUsersFileToItsOwner) {
  // Giving files to another user takes root rights, so the test cannot run without them.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string folder = fs::path(path).parent_path();
  fs::create_directories(folder);
  // The saved file is expected to take its owner from the folder holding it. Left to root with
  // mode 0600, it would be unreadable for the user whose preferences it holds.
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  SavePlist(SerializePlist({{"a", Value(1)}}));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The wide mask also covers the set-id and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Folders the save has to make in that user's home are that user's too.
  const std::string other = zcrtest::earlyHome() + "/other";
  fs::create_directories(other);
  ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  // Nothing exists below "other" yet, so the save has to make two folders and the file, and
  // ownership must carry down through all three.
  UserLibrary = other + "/Library";
  SavePlist(SerializePlist({{"a", Value(1)}}));
  for (const std::string& p : {other + "/Library", other + "/Library/Preferences",
                               other + "/Library/Preferences/com.zelto.crashreporter.plist"}) {
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 65534u) << p;
  }
}

TEST_F(Preferences, ReportSendPreference) {
  // With no file the answer is 0, the same as a stored "ask every time".
  EXPECT_EQ(zcr::GetCRReportSendPreference(), 0);  // no file
  const std::pair<int, const char*> values[] = {
      {0, "ASK_EVERY_TIME"}, {1, "ALWAYS_SEND"}, {2, "NEVER_SEND"}};
  for (const auto& [value, name] : values) {
    const std::size_t before = mark();
    EXPECT_TRUE(zcr::SetCRReportSendPreference(value));
    EXPECT_EQ(zcr::GetCRReportSendPreference(), value);
    EXPECT_EQ(onDisk().at("always_never_send"), Value(value));
    EXPECT_EQ(zcrtest::clientLogSince(before),
              Lines{"[INFO] Setting always_never_send to " + std::to_string(value) +
                    " in CR preference: " + name});
  }
  // Values outside 0 to 2 are refused without touching the list, so the 2 from the last round of
  // the loop remains.
  EXPECT_FALSE(zcr::SetCRReportSendPreference(3));
  EXPECT_EQ(zcr::GetCRReportSendPreference(), 2);

  write({{"always_never_send", Value("2")}, {"other", Value("kept")}});
  // Stricter than the workflow overrides, which do accept a number written as text.
  EXPECT_EQ(zcr::GetCRReportSendPreference(), 0);  // a text is not a number
  EXPECT_TRUE(zcr::SetCRReportSendPreference(1));
  // Setting the preference replaces the wrongly typed value with a number and keeps unrelated
  // keys.
  EXPECT_EQ(onDisk(), (Dictionary{{"always_never_send", Value(1)}, {"other", Value("kept")}}));
}

// The text holding U+0000 ends there; the list keeps every other key through a save.
TEST_F(Preferences, AListHoldingUPlus0000KeepsEveryOtherKeyThroughASave) {
  fs::create_directories(fs::path(path).parent_path());
  // A binary list is used because XML cannot carry U+0000. The s suffix gives the literal its full
  // length; without it the string would end before the zero character.
  std::ofstream(path, std::ios::binary) << zcrtest::binaryPlistDictionary(
      {{u"always_never_send", int64_t(2)}, {u"name", u"\u00e9\0"s}});
  EXPECT_EQ(zcr::GetCRReportSendPreference(), 2);
  EXPECT_EQ(GetPlist(), (Dictionary{{"always_never_send", 2}, {"name", "\xc3\xa9"}}));
  SeedProductPreference();
  // The save writes back the shortened name, so the text after U+0000 is gone from the file, but
  // no key is lost.
  EXPECT_EQ(onDisk(), (Dictionary{{"always_never_send", 2},
                                  {"name", "\xc3\xa9"},
                                  {"productPreferences", productPreferences("0_1_100")}}));
}

}  // namespace
