// Round trips between our property lists and python3's plistlib, the reference reader/writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Files.h"
#include "platform/Plist.h"

namespace fs = std::filesystem;
using namespace platform::plist;

namespace {

// Gives each test its own temporary folder, through which C++ and Python exchange files by name.
class PlistInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and the name
    // is copied to dir only afterwards.
    char pattern[] = "/tmp/zcr-plist-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs a python3 snippet with the folder as its working directory; a hang fails the test.
  int python(const std::string& code) {
    std::string script = dir + "/script.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before python3 opens it.
    std::ofstream(script) << code;
    std::string command = "cd '" + dir + "' && timeout 60 python3 '" + script + "'";
    // Returns the wait status from system, not the plain exit code: exit code 1 arrives as 256.
    // Callers should therefore compare with 0 only.
    return std::system(command.c_str());
  }

  std::string dir;
};

const char* kWriteSample = R"PY(
import plistlib, datetime
sample = {
    "text": "h\u00e9llo <&>",
    "int": 42,
    "neg": -7,
    "big": 2**62,
    "real": 2.5,
    "yes": True,
    "no": False,
    "when": datetime.datetime(2024, 5, 6, 7, 8, 9),
    "blob": b"\x00\x01\xff",
    "list": [1, "two", {"three": 3}],
    "productPreferences": {"Studio;24.1;unspecified": {"Studio;24.1;unspecified": "0_1_100"}},
}
for name, fmt in (("xml.plist", plistlib.FMT_XML), ("bin.plist", plistlib.FMT_BINARY)):
    with open(name, "wb") as f:
        plistlib.dump(sample, f, fmt=fmt)
)PY";

// A failed ASSERT here returns from this helper only, so the calling test carries on with its next
// step.
void expectSample(const Value& root) {
  const Dictionary* d = root.dictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*d->at("text").string(), "h\xc3\xa9llo <&>");
  EXPECT_EQ(*d->at("int").integer(), 42);
  EXPECT_EQ(*d->at("neg").integer(), -7);
  // The 1 is widened before the shift, as shifting a 32-bit int by 62 is undefined.
  EXPECT_EQ(*d->at("big").integer(), int64_t(1) << 62);
  EXPECT_EQ(*d->at("real").real(), 2.5);
  EXPECT_EQ(*d->at("yes").boolean(), true);
  EXPECT_EQ(*d->at("no").boolean(), false);
  // 2024-05-06T07:08:09Z is 736672089 seconds after 2001-01-01T00:00:00Z.
  EXPECT_EQ(d->at("when"), Value(Date{736672089}));
  EXPECT_EQ(d->at("blob"), Value(Data{0x00, 0x01, 0xff}));
  const Array* list = d->at("list").array();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(*(*list)[0].integer(), 1);
  EXPECT_EQ(*(*list)[1].string(), "two");
  EXPECT_EQ(*(*list)[2].dictionary()->at("three").integer(), 3);
  const Dictionary* prefs = d->at("productPreferences").dictionary();
  ASSERT_NE(prefs, nullptr);
  EXPECT_EQ(*prefs->at("Studio;24.1;unspecified").dictionary()->at("Studio;24.1;unspecified").string(),
            "0_1_100");
}

TEST_F(PlistInterop, ReadsXmlAndBinaryWrittenByPlistlib) {
  // Both files must exist before the loop, so a failing script ends the test here.
  ASSERT_EQ(python(kWriteSample), 0);
  for (const char* name : {"xml.plist", "bin.plist"}) {
    SCOPED_TRACE(name);
    std::optional<Value> root = readFile(dir + "/" + name);
    ASSERT_TRUE(root.has_value());
    expectSample(*root);
    // Our own XML of what we read parses back to the same value.
    std::optional<Value> again = parse(toXml(*root));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *root);
  }
}

TEST_F(PlistInterop, PlistlibReadsWhatWeWriteWithSortedKeysAndIntegers) {
  Dictionary inner{{"three", 3}};
  // The keys are listed out of order on purpose, so that the sorted output checked below cannot
  // come from the order given here.
  Dictionary root{
      {"zeta", "last"},        {"alpha", int64_t(0)},  {"neg", -5},
      {"real", 0.25},          {"flag", true},         {"when", Date{736672089}},
      {"blob", Data{1, 2, 3}}, {"list", Array{1, "two", inner}},
  };
  std::string xml = toXml(Value(root));
  ASSERT_TRUE(platform::writeFileAtomically(dir + "/ours.plist", xml));
  // Checked as text because Python treats 0 and False as equal, so the comparison in the script
  // would not notice a zero written as a boolean.
  EXPECT_NE(xml.find("<integer>0</integer>"), std::string::npos);
  EXPECT_NE(xml.find("<integer>-5</integer>"), std::string::npos);
  // A missing "zeta" would give npos and still pass this line, but the script's comparison with
  // the expected dictionary catches that.
  EXPECT_LT(xml.find("<key>alpha</key>"), xml.find("<key>zeta</key>"));
  // Python compares dictionaries without regard to order, so key order has its own check. Exit
  // code 1 means different content and 2 means unsorted keys.
  EXPECT_EQ(python(R"PY(
import plistlib, datetime, sys
with open("ours.plist", "rb") as f:
    d = plistlib.load(f)
expected = {
    "zeta": "last", "alpha": 0, "neg": -5, "real": 0.25, "flag": True,
    "when": datetime.datetime(2024, 5, 6, 7, 8, 9), "blob": b"\x01\x02\x03",
    "list": [1, "two", {"three": 3}],
}
if d != expected:
    print("mismatch:", d, file=sys.stderr)
    sys.exit(1)
if list(d.keys()) != sorted(d.keys()):
    sys.exit(2)
)PY"),
            0);
}

TEST(PlistParse, RejectsWhatIsNotAPropertyList) {
  // Covers empty input, plain text, the binary signature followed by rubbish, and XML that stops
  // inside a key.
  for (std::string_view bytes : {std::string_view(""), std::string_view("not a plist"),
                                 std::string_view("bplist00garbage"),
                                 std::string_view("<?xml version=\"1.0\"?><plist><dict><key>a")}) {
    SCOPED_TRACE(std::string(bytes));
    EXPECT_FALSE(parse(bytes).has_value());
  }
  // A file that cannot be opened gives the same empty result as content that cannot be parsed.
  EXPECT_FALSE(readFile("/nonexistent/zcr/none.plist").has_value());
}

}  // namespace
