// Bundles kept in folder layouts: where the information dictionary, executable and resources are.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/storage/Bundle.h"
#include "tests/support/Scenario.h"

using platform::Bundle;
using zcrtest::Scenario;

namespace {

// Builds an Info.plist that names the executable and adds n, an integer given as raw XML. That one
// value that is no text lets a test tell a lookup of any kind from a lookup of texts.
std::string plist(const std::string& executable) {
  return Scenario::plistXml({{"CFBundleExecutable", executable}, {"CFBundleIdentifier", "x.y"}},
                            "<key>n</key><integer>7</integer>\n");
}

// chmod sets exactly 0755 whatever the umask, so the execute bits are there for the executable
// lookup. The script itself is not run by these tests.
void makeExecutable(const std::string& path) {
  Scenario::writeFile(path, "#!/bin/sh\n");
  chmod(path.c_str(), 0755);
}

}  // namespace

TEST(Bundle, FindsTheInfoExecutableAndResourcesOfEachLayout) {
  Scenario s;
  const std::string r = s.root();
  // The last three fields are appended to root, so each starts with a slash. An empty resources
  // means the bundle's own folder: for plain the icon is at /plain/icon.icns.
  struct Case {
    std::string root, info, executable, resources;
  } cases[] = {
      {r + "/A.app", "/Contents/Info.plist", "/Contents/MacOS/exe", "/Contents/Resources"},
      {r + "/F.framework", "/Versions/A/Resources/Info.plist", "/Versions/A/exe",
       "/Versions/A/Resources"},
      {r + "/plain", "/Info.plist", "/exe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    Scenario::writeFile(c.root + c.info, plist("exe"));
    makeExecutable(c.root + c.executable);
    Scenario::writeFile(c.root + c.resources + "/icon.icns", "i");
    // Tool.app lies outside the resources folder or below it, never directly in it. In A.app and
    // plain this also makes a Versions/A folder, which must not get them taken for a framework.
    Scenario::writeFile(c.root + "/Versions/A/Tool.app/Contents/Info.plist", plist("t"));

    // Given with a trailing slash and a detour, the bundle still names its folder plainly.
    auto bundle = Bundle::atPath(c.root + "/../" + c.root.substr(r.size() + 1) + "/");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->path(), c.root);
    EXPECT_EQ(bundle->identifier(), "x.y");
    ASSERT_NE(bundle->objectForInfoDictionaryKey("n"), nullptr);
    EXPECT_EQ(*bundle->objectForInfoDictionaryKey("n")->integer(), 7);
    // n holds the integer 7, which is not turned into the text "7".
    EXPECT_EQ(bundle->stringForInfoDictionaryKey("n"), std::nullopt);
    EXPECT_EQ(bundle->executablePath(), c.root + c.executable);
    EXPECT_EQ(bundle->resourcesFolder(), c.root + c.resources);
    EXPECT_EQ(bundle->pathForResource("icon", "icns"), c.root + c.resources + "/icon.icns");
    EXPECT_EQ(bundle->pathForResource("icon.icns"), c.root + c.resources + "/icon.icns");
    EXPECT_EQ(bundle->pathForResource("icon", "png"), std::nullopt);
    // The subfolder counts from the bundle's folder, not from its resources: in A.app the tool is
    // found beside Contents.
    EXPECT_EQ(bundle->pathForResource("Tool", "app", "Versions/A"),
              c.root + "/Versions/A/Tool.app");
    // Without the subfolder the tool stays unfound even in plain, whose resources folder is the
    // root, so the search does not descend.
    EXPECT_EQ(bundle->pathForResource("Tool", "app"), std::nullopt);
  }
}

TEST(Bundle, MissingPiecesGiveNothingButAFolderIsStillABundle) {
  Scenario s;
  EXPECT_FALSE(Bundle::atPath(s.root() + "/missing.app"));
  Scenario::writeFile(s.root() + "/file.app", "x");
  EXPECT_FALSE(Bundle::atPath(s.root() + "/file.app"));

  // Unreadable dictionary: an empty one, and so no executable.
  Scenario::writeFile(s.root() + "/Bad.app/Contents/Info.plist", "not a property list");
  auto bad = Bundle::atPath(s.root() + "/Bad.app");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->infoDictionary().empty());
  EXPECT_EQ(bad->executablePath(), std::nullopt);

  // The executable named by the dictionary is missing, or is a folder.
  Scenario::writeFile(s.root() + "/NoExe.app/Contents/Info.plist", plist("exe"));
  EXPECT_EQ(Bundle::atPath(s.root() + "/NoExe.app")->executablePath(), std::nullopt);
  mkdir((s.root() + "/NoExe.app/Contents/MacOS").c_str(), 0755);
  // A folder with mode 0755 has execute bits too, so a check of those bits alone would accept it
  // as the executable.
  mkdir((s.root() + "/NoExe.app/Contents/MacOS/exe").c_str(), 0755);
  EXPECT_EQ(Bundle::atPath(s.root() + "/NoExe.app")->executablePath(), std::nullopt);
}

TEST(Bundle, MainBundleOfAProgramOutsideAnApplicationIsItsFolder) {
  auto bundle = Bundle::main();
  ASSERT_TRUE(bundle);
  // The expected path ties this test to running the program from the tests folder of its build
  // tree.
  EXPECT_EQ(bundle->path(), std::string(ZCR_TEST_BINARY_DIR) + "/tests");
  // Linked statically into a test program, the library lies in no framework.
  EXPECT_FALSE(Bundle::ownFramework("com.zelto.ZeltoCrashReporter"));
}
