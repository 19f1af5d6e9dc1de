// Round trips between our property lists and python3's plistlib, the reference reader/writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/storage/Files.h"
#include "platform/storage/Plist.h"
#include "tests/support/BinaryPlist.h"
#include "tests/support/TemporaryFolder.h"

namespace fs = std::filesystem;
using namespace platform::plist;
using zcrtest::bigEndian;
using zcrtest::binaryPlist;

namespace {

class PlistInterop : public ::testing::Test {
 protected:
  zcrtest::TemporaryFolder folder{"zcr-plist"};
  const std::string dir = folder.path();

  // Runs a python3 snippet with the folder as its working directory; a hang fails the test.
  int python(const std::string& code) {
    std::string script = dir + "/script.py";
    std::ofstream(script) << code;
    std::string command = "cd '" + dir + "' && timeout 60 python3 '" + script + "'";
    return std::system(command.c_str());
  }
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

void expectSample(const Value& root) {
  const Dictionary* d = root.dictionary();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*d->at("text").string(), "h\xc3\xa9llo <&>");
  EXPECT_EQ(*d->at("int").integer(), 42);
  EXPECT_EQ(*d->at("neg").integer(), -7);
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
  EXPECT_EQ(
      *prefs->at("Studio;24.1;unspecified").dictionary()->at("Studio;24.1;unspecified").string(),
      "0_1_100");
}

TEST_F(PlistInterop, ReadsXmlAndBinaryWrittenByPlistlib) {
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
  Dictionary root{
      {"zeta", "last"},
      {"alpha", int64_t(0)},
      {"neg", -5},
      {"real", 0.25},
      {"flag", true},
      {"when", Date{736672089}},
      {"blob", Data{1, 2, 3}},
      {"list", Array{1, "two", inner}},
  };
  std::string xml = toXml(Value(root));
  ASSERT_TRUE(platform::writeFileAtomically(dir + "/ours.plist", xml));
  EXPECT_NE(xml.find("<integer>0</integer>"), std::string::npos);
  EXPECT_NE(xml.find("<integer>-5</integer>"), std::string::npos);
  EXPECT_LT(xml.find("<key>alpha</key>"), xml.find("<key>zeta</key>"));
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

// Texts and keys XML carries only with care read back alike in plistlib and in our reader: a
// carriage return as itself, what XML 1.0 cannot carry (C0 controls, U+FFFE, U+FFFF, ill-formed
// UTF-8) as U+FFFD, everything else unchanged.
TEST_F(PlistInterop, PlistlibAndWeReadTheSameTextBackFromWhatWeWrite) {
  const struct {
    std::string written, read;
  } cases[] = {
      {"line\rreturn", "line\rreturn"},
      {"crlf\r\nend", "crlf\r\nend"},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {"a\x01"
       "b\x1f",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"esc\x1b[0m", "esc\xEF\xBF\xBD[0m"},
      {"<&>]]>\"'", "<&>]]>\"'"},
      {"noncharacter \xEF\xBF\xBE\xEF\xBF\xBF", "noncharacter \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ill-formed \xC3(", "ill-formed \xEF\xBF\xBD("},
      {"\xF0\x9F\x92\xA5 caf\xC3\xA9 \xC2\x85", "\xF0\x9F\x92\xA5 caf\xC3\xA9 \xC2\x85"},
  };
  Dictionary root;
  Array values;
  for (const auto& c : cases) {
    root.insert_or_assign("key " + c.written, Value(c.written));
    values.push_back(Value(c.written));
  }
  root.insert_or_assign("all", Value(values));
  ASSERT_TRUE(platform::writeFileAtomically(dir + "/ours.plist", toXml(Value(root))));
  // plistlib's reading, as UTF-8 JSON (keys sorted).
  ASSERT_EQ(python(R"PY(
import json, plistlib
with open("ours.plist", "rb") as f:
    d = plistlib.load(f)
with open("read.json", "w", encoding="utf-8") as f:
    json.dump(d, f, ensure_ascii=False, sort_keys=True)
)PY"),
            0);
  const auto fromPython = platform::readFile(dir + "/read.json");
  ASSERT_TRUE(fromPython);
  nlohmann::json expected = nlohmann::json::object();
  nlohmann::json all = nlohmann::json::array();
  for (const auto& c : cases) {
    expected["key " + c.read] = c.read;
    all.push_back(c.read);
  }
  expected["all"] = all;
  EXPECT_EQ(nlohmann::json::parse(*fromPython), expected);

  const auto ours = readFile(dir + "/ours.plist");
  ASSERT_TRUE(ours && ours->dictionary());
  nlohmann::json mine = nlohmann::json::object();
  for (const auto& [key, value] : *ours->dictionary()) {
    if (const auto* text = value.string()) mine[key] = *text;
  }
  for (const auto& item : *ours->dictionary()->at("all").array())
    mine["all"].push_back(*item.string());
  EXPECT_EQ(mine, expected);
}

// Dates are written whole, beyond 2038 and 2069 too; only what the XML date form cannot hold
// (before year 1, after 9999) is written as its first or last second, and a date that is no
// number, as a binary list may hold it, as the last.
TEST(PlistWrite, DatesKeepTheirYearUpToWhatTheXmlFormHolds) {
  const double endless = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    const char* written;
  } cases[] = {
      {3e9, "<date>2096-01-25T05:20:00Z</date>"},
      {2147483648.0, "<date>2069-01-19T03:14:08Z</date>"},
      {-1.5, "<date>2000-12-31T23:59:58Z</date>"},
      {1e12, "<date>9999-12-31T23:59:59Z</date>"},
      {endless, "<date>9999-12-31T23:59:59Z</date>"},
      {std::numeric_limits<double>::quiet_NaN(), "<date>9999-12-31T23:59:59Z</date>"},
      {-endless, "<date>0001-01-01T00:00:00Z</date>"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(toXml(Value(Date{c.seconds})).find(c.written), std::string::npos)
        << c.seconds << "\n"
        << toXml(Value(Date{c.seconds}));
  }
}

// Python writes every type in both encodings, one list per case; the library reads each and
// saves it as XML (as it saves the preference list), and python reads back what it wrote itself
// round trip: the same values, UIDs as the dictionary XML writes them as, dates in whole seconds.
TEST_F(PlistInterop, EveryTypeRoundTripsThroughAReadAndASave) {
  ASSERT_EQ(python(R"PY(
import plistlib, datetime, json
D = datetime.datetime
cases = {
    "ascii": "plain", "unicode": "h\u00e9llo \U0001F600 <&>", "empty string": "",
    "zero": 0, "minus one": -1, "2^63-1": 2**63 - 1, "2^63": 2**63, "2^64-1": 2**64 - 1,
    "-2^63": -2**63, "real": 0.1, "huge real": 1e300, "tiny real": 5e-324, "negative real": -2.5,
    "infinite": float("inf"), "true": True, "false": False,
    "1900": D(1900, 1, 1), "reference": D(2001, 1, 1), "2038": D(2038, 1, 19, 3, 14, 8),
    "2070": D(2070, 6, 1, 12, 0, 0), "2100": D(2100, 2, 28, 23, 59, 59),
    "9999": D(9999, 12, 31, 23, 59, 59), "fraction": D(2024, 5, 6, 7, 8, 9, 500000),
    "data": b"\x00\x01\xff" * 40, "empty data": b"",
    "array": [1, "two", [3.5, {"four": 4}], []], "dictionary": {"b": {"c": {}}, "a": [True]},
    "uid": plistlib.UID(7), "big uid": plistlib.UID(2**40),
}
for i, (name, value) in enumerate(cases.items()):
    for fmt, ext in ((plistlib.FMT_BINARY, "bin"), (plistlib.FMT_XML, "xml")):
        if isinstance(value, plistlib.UID) and fmt == plistlib.FMT_XML:
            continue  # XML has no UID
        with open("case-%02d.%s" % (i, ext), "wb") as f:
            plistlib.dump({"v": value, "other": "kept"}, f, fmt=fmt)
with open("names.json", "w") as f:
    json.dump(list(cases), f)
)PY"),
            0);
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("case-", 0) != 0) continue;
    const std::optional<Value> read = readFile(entry.path().string());
    ASSERT_TRUE(read.has_value()) << name;
    ASSERT_TRUE(platform::writeFileAtomically(dir + "/saved-" + name, toXml(*read))) << name;
    ++cases;
  }
  EXPECT_EQ(cases, 2 * 29 - 2);
  EXPECT_EQ(python(R"PY(
import plistlib, datetime, json, glob, sys
names = json.load(open("names.json"))
bad = []
for path in sorted(glob.glob("case-*")):
    original = plistlib.load(open(path, "rb"))["v"]
    saved = plistlib.load(open("saved-" + path, "rb"))
    expected = original
    if isinstance(original, plistlib.UID):
        expected = {"CF$UID": original.data}
    elif isinstance(original, datetime.datetime):
        expected = original.replace(microsecond=0)
    if saved != {"v": expected, "other": "kept"}:
        bad.append("%s (%s): %r, not %r" % (names[int(path[5:7])], path, saved.get("v"), expected))
if bad:
    print("\n".join(bad), file=sys.stderr)
    sys.exit(1)
)PY"),
            0);
}

TEST(PlistParse, RejectsWhatIsNotAPropertyList) {
  for (std::string_view bytes :
       {std::string_view(""), std::string_view("not a plist"), std::string_view("bplist00garbage"),
        std::string_view("<?xml version=\"1.0\"?><plist><dict><key>a")}) {
    SCOPED_TRACE(std::string(bytes));
    EXPECT_FALSE(parse(bytes).has_value());
  }
  EXPECT_FALSE(readFile("/nonexistent/zcr/none.plist").has_value());
}

// Python writes the same list in both encodings; the binary reader and the XML one agree on it,
// over the shapes a binary list can take: counts past 15, wide offsets and references, shared
// strings, 16-byte integers, surrogate pairs, deep and empty containers.
TEST_F(PlistInterop, BinaryAndXmlOfTheSameListReadTheSame) {
  ASSERT_EQ(python(R"PY(
import plistlib, datetime
nested = "leaf"
for i in range(40):
    nested = [nested, {"level": i}]
sample = {
    "many": list(range(300)) + ["shared"] * 50,
    "long": "x" * 70000,
    "emoji": "a\U0001F600b\u00e9\u4e2d",
    "keys": {("k%d" % i): i for i in range(40)},
    "\u00fcnicode key": "v",
    "ints": [0, 1, 255, 256, 65535, 65536, 2**31, 2**32, 2**63 - 1, -1, -2**63, 2**64 - 1],
    "reals": [0.0, -1.5, 1e300, 5e-324],
    "dates": [datetime.datetime(2001, 1, 1), datetime.datetime(1999, 12, 31, 23, 59, 59)],
    "empty": [[], {}, "", b""],
    "nested": nested,
}
for name, fmt in (("xml.plist", plistlib.FMT_XML), ("bin.plist", plistlib.FMT_BINARY)):
    with open(name, "wb") as f:
        plistlib.dump(sample, f, fmt=fmt)
)PY"),
            0);
  const std::optional<Value> xml = readFile(dir + "/xml.plist");
  const std::optional<Value> binary = readFile(dir + "/bin.plist");
  ASSERT_TRUE(xml.has_value());
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(*binary, *xml);
  EXPECT_EQ(*binary->dictionary()->at("emoji").string(),
            "a\xf0\x9f\x98\x80"
            "b\xc3\xa9\xe4\xb8\xad");
  EXPECT_EQ(binary->dictionary()->at("many").array()->size(), 350u);
}

// A list written by python: {"always_never_send": 2, "name": "\u00e9X"}, "name" and the text in
// UTF-16 because of the é.
const std::string kBinaryList(
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x5f\x10\x11\x61\x6c\x77\x61\x79\x73"
    "\x5f\x6e\x65\x76\x65\x72\x5f\x73\x65\x6e\x64\x54\x6e\x61\x6d\x65\x10\x02\x62\x00\xe9\x00"
    "\x58\x08\x0d\x21\x26\x28\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x2d",
    82);

// `bytes` with the first `from` replaced by `to` (of the same length).
std::string patched(std::string bytes, std::string_view from, std::string_view to) {
  const auto at = bytes.find(from);
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  return bytes;
}

// A text or key holding U+0000 ends there, as earlier readers of such lists read it; every other
// key and value of the list stays.
TEST(PlistParse, ANulEndsItsTextOrKeyAndTheRestOfTheListStays) {
  const std::optional<Value> intact = parse(kBinaryList);
  ASSERT_TRUE(intact.has_value());
  EXPECT_EQ(*intact, Value(Dictionary{{"always_never_send", 2}, {"name", "\xc3\xa9X"}}));

  const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  const std::string rest = "<key>b</key><integer>2</integer></dict></plist>";
  const struct {
    const char* name;
    std::string bytes;
    Dictionary expected;
  } cases[] = {
      {"UTF-16 text",
       patched(kBinaryList, std::string("\x00\xe9\x00\x58", 4), std::string("\x00\xe9\x00\x00", 4)),
       {{"always_never_send", 2}, {"name", "\xc3\xa9"}}},
      // "name" as two UTF-16 units, "n" and U+0000, in the same five bytes.
      {"UTF-16 key",
       patched(kBinaryList, "\x54name", std::string("\x62\x00n\x00\x00", 5)),
       {{"always_never_send", 2}, {"n", "\xc3\xa9X"}}},
      {"ASCII key",
       patched(kBinaryList, "\x54name", std::string("\x54na\0e", 5)),
       {{"always_never_send", 2}, {"na", "\xc3\xa9X"}}},
      {"XML text",
       xml + "<key>a</key><string>x" + std::string(1, '\0') + "y</string>" + rest,
       {{"a", "x"}, {"b", 2}}},
      {"XML reference", xml + "<key>a</key><string>x&#0;y</string>" + rest, {{"a", "x"}, {"b", 2}}},
      {"XML CDATA",
       xml + "<key>a</key><string><![CDATA[x" + std::string(1, '\0') + "]]></string>" + rest,
       {{"a", "x"}, {"b", 2}}},
      {"XML key",
       xml + "<key>a" + std::string(1, '\0') + "b</key><string>y</string>" + rest,
       {{"a", "y"}, {"b", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Value> read = parse(c.bytes);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, Value(c.expected));
  }
}

TEST(PlistParse, HostileBinaryListsAreRefusedWithoutRecursingOrExpanding) {
  const auto ref = [](uint64_t index) { return bigEndian(index, 1); };
  // 64 layers of arrays that hold the next layer twice: 2^64 values if expanded.
  std::vector<std::string> layers;
  for (int i = 0; i < 64; ++i)
    layers.push_back(std::string("\xA2").append(ref(i + 1)).append(ref(i + 1)));
  layers.push_back("\x10\x01");
  std::string pointsAtTrailer = binaryPlist({"\x10\x01"}, 1);
  pointsAtTrailer.replace(pointsAtTrailer.size() - 36, 4, bigEndian(pointsAtTrailer.size() - 8, 4));
  std::string noReferenceWidth = binaryPlist({std::string("\xA1").append(ref(1)), "\x10\x01"}, 1);
  noReferenceWidth[noReferenceWidth.size() - 25] = 0;

  const std::pair<const char*, std::string> cases[] = {
      {"array holding itself", binaryPlist({std::string("\xA1").append(ref(0))}, 1)},
      {"dictionary holding itself",
       binaryPlist({std::string("\xD1").append(ref(1)).append(ref(0)), "\x51k"}, 1)},
      {"layers of shared arrays", binaryPlist(layers, 1)},
      {"reference past the objects", binaryPlist({std::string("\xA1").append(ref(5))}, 1)},
      {"offset into the trailer", pointsAtTrailer},
      {"count of 2^62 elements",
       binaryPlist({std::string("\xAF\x13").append(bigEndian(uint64_t(1) << 62, 8))}, 1)},
      {"count past the objects", binaryPlist({"\x5F\x10\xFF"
                                              "abc"},
                                             1)},
      {"key that is no string",
       binaryPlist({std::string("\xD1").append(ref(1)).append(ref(1)), "\x10\x01"}, 1)},
      {"reference width 0", noReferenceWidth},
      {"null object", binaryPlist({"\x00"}, 1)},
      {"cut short", kBinaryList.substr(0, kBinaryList.size() - 1)},
      {"header only", "bplist00"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse(bytes).has_value());
  }

  // A chain of 100,000 nested arrays reads, its levels past the bound left empty.
  std::vector<std::string> chain;
  for (uint32_t i = 0; i + 1 < 100000; ++i)
    chain.push_back(std::string("\xA1").append(bigEndian(i + 1, 4)));
  chain.push_back("\x10\x01");
  const std::optional<Value> deep = parse(binaryPlist(chain, 4));
  ASSERT_TRUE(deep.has_value());
  int depth = 0;
  for (const Value* v = &*deep; v->array() && !v->array()->empty(); v = &v->array()->front())
    ++depth;
  EXPECT_EQ(depth, 512);
}

}  // namespace
