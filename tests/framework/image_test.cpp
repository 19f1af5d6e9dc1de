/*
 * Checks the list of loaded images in a crash report, from version numbers and file names to
 * finished text lines. Made-up LoadedImage records go through gatherImages, which asks a lookup
 * function for bundle values, then through orderImages, and imageLine turns each result into text.
 * Ordering has to come before the lines are read, since the end of an image's range depends on the
 * image after it. The last two tests use real input instead: property lists written below the
 * early home folder, and the objects loaded into the test process itself, compared with what the
 * dynamic loader reports.
 */
#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "ZeltoCrashReporterFramework/Image.h"
#include "platform/images/Images.h"
#include "platform/storage/Files.h"
#include "tests/support/EarlyHome.h"
#include "tests/support/Shell.h"

namespace fs = std::filesystem;

namespace {

// The four lower fields are 10 bits wide and the first takes the bits from 40 up, so b to e must
// stay below 1024 or they run into the field above. packed(1, 2, 13, 0, 0) stands for 1.2.13.
uint64_t packed(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e) {
  return a << 40 | b << 30 | c << 20 | d << 10 | e;
}

// Keys and values go into the XML unescaped, so callers must pass text without markup characters.
// Missing parent folders are made first, because opening the stream would not make them.
void writeInfoPlist(const fs::path& file, const std::map<std::string, std::string>& values) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  for (const auto& [key, value] : values)
    out << "<key>" << key << "</key><string>" << value << "</string>";
  out << "</dict></plist>\n";
}

}  // namespace

TEST(Images, SourceVersionText) {
  // The first two numbers are kept even when zero, as in 100.0. After them the text stops at the
  // first zero, so 1, 2, 3, 0, 5 gives 1.2.3 and the 5 is dropped.
  struct Case {
    uint64_t value;
    const char* text;
  } cases[] = {
      {packed(100, 0, 0, 0, 0), "100.0"}, {packed(1, 2, 3, 0, 5), "1.2.3"},
      {packed(1, 2, 0, 4, 5), "1.2"},     {packed(1, 2, 3, 4, 5), "1.2.3.4.5"},
      {packed(12, 0, 0, 0, 0), "12.0"},   {packed(1, 2, 13, 0, 0), "1.2.13"},
  };
  for (const Case& c : cases) EXPECT_EQ(sourceVersionText(c.value), c.text);
}

TEST(Images, VersionAndSharedObjectFromFileName) {
  // The version is what follows ".so.". A name without that part gives no version at all, which is
  // different from version 0.
  EXPECT_EQ(platform::sourceVersionOfFileName("libz.so.1.2.13"), packed(1, 2, 13, 0, 0));
  EXPECT_EQ(platform::sourceVersionOfFileName("libc.so.6"), packed(6, 0, 0, 0, 0));
  EXPECT_EQ(platform::sourceVersionOfFileName("libplain.so"), std::nullopt);
  EXPECT_EQ(platform::sourceVersionOfFileName("ZeltoCrashReporter"), std::nullopt);
  EXPECT_TRUE(platform::isSharedObject("/usr/lib/libz.so.1"));
  EXPECT_TRUE(platform::isSharedObject("/opt/plug.so"));
  EXPECT_FALSE(platform::isSharedObject("/x/Y.framework/Versions/A/Y"));
  // The folder name contains ".so" followed by more letters, so a plain search of the path for
  // ".so" would wrongly accept this one.
  EXPECT_FALSE(platform::isSharedObject("/x/libso.sonic/app"));
}

TEST(Images, GatheringOrderingAndLines) {
  std::array<uint8_t, 16> id{0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Addresses are out of order on purpose, and the entry with header 0 cuts off the one after it.
  // Of five records three remain, sorted as 0x1000, 0x3000, 0x5000.
  std::vector<platform::LoadedImage> loaded = {
      {"/usr/lib/libz.so.1", 0x1000, id, packed(12, 0, 0, 0, 0)},
      {"/Apps/X.app/Contents/MacOS/X", 0x5000, std::nullopt, std::nullopt},
      {"/opt/bin/tool", 0x3000, std::nullopt, std::nullopt},
      {"/usr/lib/libplain.so", 0x0, std::nullopt, std::nullopt},  // ends the gathering
      {"/usr/lib/libafter.so.2", 0x9000, std::nullopt, std::nullopt},
  };
  // Answers for the application's executable alone, so the tool has no bundle values and its line
  // falls back to 0.0-0.0.
  auto lookup = [](const std::string& path, const std::string& key) -> Text {
    if (path != "/Apps/X.app/Contents/MacOS/X") return std::nullopt;
    if (key == "CFBundleShortVersionString") return "2.1";
    if (key == "CFBundleVersion") return "210";
    if (key == "CFBundleIdentifier") return "x.y.z";
    return std::nullopt;
  };
  std::vector<Image> images = gatherImages(loaded, lookup);
  orderImages(images);
  ASSERT_EQ(images.size(), 3u);
  // An image ends one byte before the next begins: 0x3000 - 1 is 0x2fff. The last has no successor
  // and gets 0x7FFFFFFFFFFFFFFF.
  EXPECT_EQ(imageLine(images[0]),
            "0x1000    - 0x2fff   libz.so.1 (12.0)   <DEADBEEF-0102-0304-0506-0708090A0B0C>   "
            "/usr/lib/libz.so.1");
  EXPECT_EQ(imageLine(images[1]), "0x3000    - 0x4fff   tool (0.0-0.0)  (null)  /opt/bin/tool");
  EXPECT_EQ(
      imageLine(images[2]),
      "0x5000    - 0x7FFFFFFFFFFFFFFF   x.y.z (2.1-210)  (null)  /Apps/X.app/Contents/MacOS/X");
  // The identifier shows up as the name in the line above while bundleIdentifier() stays empty, so
  // the two must not be taken for the same value.
  EXPECT_FALSE(images[2].bundleIdentifier().has_value());
  EXPECT_EQ(images[2].shortVersionString(), "2.1");

  std::vector<platform::LoadedImage> unversioned = {
      {"/usr/lib/libplain.so", 0x2000, std::nullopt, std::nullopt}};
  std::vector<Image> plain = gatherImages(unversioned, lookup);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].version(), "((null))");
}

// Paths are bytes; the report is UTF-8: what does not decode becomes U+FFFD, in the name taken
// from the path, in a bundle's identifier and in the path itself.
TEST(Images, NamesAndPathsThatDoNotDecodeAreRepaired) {
  // The first literal is split after \xff because the d that follows is a hexadecimal digit and
  // would be read as part of the escape.
  std::vector<platform::LoadedImage> loaded = {
      {"/opt/b\xff"
       "d/lib\xc3x.so.1",
       0x1000, std::nullopt, std::nullopt},
      {"/Apps/\xe2\x82.app/Contents/MacOS/X", 0x2000, std::nullopt, std::nullopt},
  };
  auto lookup = [](const std::string& path, const std::string& key) -> Text {
    if (path.find(".app/") == std::string::npos || key != "CFBundleIdentifier") return std::nullopt;
    return "id.\xed\xa0\x80";  // a surrogate's bytes
  };
  // The number of replacement characters depends on the bytes. The cut-off sequence e2 82 becomes
  // one, while ed a0 80 becomes three, since a0 may not follow ed in UTF-8.
  std::vector<Image> images = gatherImages(loaded, lookup);
  orderImages(images);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(imageLine(images[0]),
            "0x1000    - 0x1fff   lib\uFFFDx.so.1 ((null))  (null)  /opt/b\uFFFDd/lib\uFFFDx.so.1");
  EXPECT_EQ(imageLine(images[1]),
            "0x2000    - 0x7FFFFFFFFFFFFFFF   id.\uFFFD\uFFFD\uFFFD (0.0-0.0)  (null)  "
            "/Apps/\uFFFD.app/Contents/MacOS/X");
}

TEST(Images, BundleLookupOfApplicationsAndFrameworks) {
  fs::path root = zcrtest::earlyHome() + "/bundles";
  writeInfoPlist(root / "X.app/Contents/Info.plist", {{"CFBundleShortVersionString", "2.1"},
                                                      {"CFBundleVersion", "210"},
                                                      {"CFBundleIdentifier", "x.y.z"}});
  fs::create_directories(root / "X.app/Contents/MacOS");
  writeInfoPlist(root / "F.framework/Versions/A/Resources/Info.plist",
                 {{"CFBundleVersion", "7"}, {"CFBundleIdentifier", "f.w"}});
  fs::create_directories(root / "plain/bin");
  // The executables are not created: the lookup has to find the property list from the path alone,
  // in Contents for the application and in the version's Resources for the framework.
  std::string app = (root / "X.app/Contents/MacOS/X").string();
  std::string framework = (root / "F.framework/Versions/A/F").string();
  EXPECT_EQ(lookUpImageBundleValue(app, "CFBundleIdentifier"), "x.y.z");
  EXPECT_EQ(lookUpImageBundleValue(app, "CFBundleShortVersionString"), "2.1");
  EXPECT_EQ(lookUpImageBundleValue(framework, "CFBundleIdentifier"), "f.w");
  EXPECT_EQ(lookUpImageBundleValue(framework, "CFBundleShortVersionString"), std::nullopt);
  EXPECT_EQ(lookUpImageBundleValue((root / "plain/bin/tool").string(), "CFBundleVersion"),
            std::nullopt);
  EXPECT_EQ(lookUpImageBundleValue((root / "missing/tool").string(), "CFBundleVersion"),
            std::nullopt);
}

TEST(Images, WrittenListAgreesWithTheLoader) {
  std::string file = zcrtest::earlyHome() + "/report.crash";
  ASSERT_TRUE(platform::writeFileAtomically(file, ""));
  int fd = platform::openForAppend(file);
  ASSERT_GE(fd, 0);
  zeltoCrashReporterWriteBinaryImages(fd);
  platform::closeFile(fd);

  // The loader's own account of its objects.
  std::vector<platform::LoadedImage> loaded;
  // The callback is a C function pointer and so cannot capture; the vector travels through the
  // data argument.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        platform::LoadedImage image;
        // The loader gives the main program an empty name, so its path comes from /proc/self/exe.
        image.path = info->dlpi_name && info->dlpi_name[0]
                         ? info->dlpi_name
                         : fs::read_symlink("/proc/self/exe").string();
        // The segment at file offset 0 maps the ELF header, so its address is the image's start.
        // It is the load base plus the segment's virtual address, which need not be 0.
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_offset == 0) {
            image.header = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            break;
          }
        }
        static_cast<std::vector<platform::LoadedImage>*>(data)->push_back(image);
        return 0;
      },
      &loaded);
  std::istringstream in(platform::readFile(file).value_or(""));
  // Groups: 1 start, 2 end, 3 name, 4 version with its parentheses, 5 the identifier or (null), 6
  // the bare identifier, 7 path. Group 6 is empty when (null) matched.
  std::regex form(
      R"(0x([0-9A-F]+)    - 0x([0-9a-fA-F]+)   (\S+) (\(.*\))  ( <([0-9A-F-]{36})> |\(null\))  (.+))");
  std::string line;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::map<std::string, int> seen;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    ranges.emplace_back(std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16));
    std::string path = m[7];
    ++seen[path];
    auto image =
        std::find_if(loaded.begin(), loaded.end(), [&](auto& i) { return i.path == path; });
    ASSERT_NE(image, loaded.end()) << path;
    EXPECT_EQ(ranges.back().first, image->header);
    if (!fs::exists(path)) continue;  // the vDSO
    std::smatch id;
    std::string notes = zcrtest::shellOutput("readelf -n '" + path + "' 2>/dev/null");
    std::string uuid = m[6];
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    if (std::regex_search(notes, id, std::regex("Build ID: ([0-9a-f]+)"))) {
      // An identifier holds 16 bytes, so the first 32 hexadecimal digits of the build ID count. A
      // 40-digit ID loses its last 8, and a shorter one is filled up with zeros.
      std::string expected = id[1].str().substr(0, 32);
      expected.resize(32, '0');
      for (char& c : expected) c = static_cast<char>(std::toupper(c));
      EXPECT_EQ(uuid, expected) << path;
    } else {
      EXPECT_EQ(m[5], "(null)") << path;
    }
    if (platform::isSharedObject(path)) {
      // Links are resolved first because the version comes from the real file name. If that ends
      // in .so.1.2.13, the version in the line must start with "(1".
      std::string real = fs::canonical(path).filename().string();
      std::string version = real.substr(real.find(".so.") + 4);
      EXPECT_EQ(m[4].str().rfind("(" + version.substr(0, version.find('.')), 0), 0u) << line;
    }
  }
  // Equal counts, together with the check that no path occurs twice, show that no loaded object
  // was left out.
  EXPECT_EQ(ranges.size(), loaded.size());
  for (auto& [path, count] : seen) EXPECT_EQ(count, 1) << path;
  EXPECT_NE(seen.find(fs::read_symlink("/proc/self/exe").string()), seen.end());
  for (size_t i = 0; i + 1 < ranges.size(); ++i) {
    EXPECT_LT(ranges[i].first, ranges[i + 1].first);
    EXPECT_EQ(ranges[i].second, ranges[i + 1].first - 1);
  }
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.back().second, 0x7FFFFFFFFFFFFFFFULL);
  // Gathered in the loader's order.
  std::vector<platform::LoadedImage> gathered = platform::loadedImages();
  // Equal sizes are required before the loop below indexes both lists. No sorting happens here,
  // unlike in the written list.
  ASSERT_EQ(gathered.size(), loaded.size());
  for (size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(gathered[i].path, loaded[i].path);
    EXPECT_EQ(gathered[i].header, loaded[i].header);
  }
}
