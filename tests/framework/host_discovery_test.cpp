// Host discovery against fixture bundles: a host application and a framework folder with the
// three sibling applications, built fresh for each case inside the temporary $HOME.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/HostDiscovery.h"
#include "platform/storage/Plist.h"
#include "tests/support/EarlyHome.h"

namespace fs = std::filesystem;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;
using Lines = std::vector<std::string>;

namespace {

// Truncates an existing file, so a case can replace a whole Info.plist. The temporary stream
// closes at the end of the statement, which completes the file before discovery reads it.
void writeInfo(const std::string& path, const Dictionary& info) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << platform::plist::toXml(Value(info));
}
void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

// A case edits hostInfo or daemonInfo, calls discover() and reads the process-wide values that
// discovery stored, its log lines and the fate of the data file. GoogleTest makes a new object for
// each test, so edits to the dictionaries end with it, while the stored values outlive it and need
// resetState(). The members are public because the failure table reaches them through a
// HostDiscovery reference.
class HostDiscovery : public ::testing::Test {
 public:
  void SetUp() override {
    UserLibrary = "~/Library";
    root = zcrtest::earlyHome() + "/fixture";
    app = root + "/Studio.app";
    framework = root + "/ZeltoCrashReporter.framework";
    a = framework + "/Versions/A";
    // The name carries this process's own id, since discovery runs inside the test program. The
    // file lies outside root, so rebuilding the fixture does not remove it.
    dataFile = zcrtest::earlyHome() + "/Library/Logs/Zelto/data_" + std::to_string(getpid()) + ".txt";
    hostInfo = {{"CFBundleExecutable", "Studio"},       {"CFBundleName", "Studio"},
                {"CFBundleVersion", "7"},               {"CFBundleShortVersionString", "7.0"},
                {"CFBundleIconFile", "AppIcon"},        {"Zelto Product Version", "24.1"},
                {"Zelto Product Build", "100"},         {"StarwickProductFamily", "Creative"},
                {"StarwickProductName", "StudioPro"}};
    daemonInfo = {{"CFBundleExecutable", "Zelto Crash Handler"}, {"CFBundleIconFile", "CrashIcon"}};
  }

  // Builds the fixture from hostInfo/daemonInfo, lets `mutate` break it, then runs discovery.
  bool discover(const std::function<void()>& mutate = {}, const Text& message = std::string("m")) {
    fs::remove_all(root);
    writeInfo(app + "/Contents/Info.plist", hostInfo);
    touch(app + "/Contents/MacOS/Studio");
    touch(app + "/Contents/Resources/AppIcon.icns");
    writeInfo(framework + "/Versions/A/Resources/Info.plist",
              {{"CFBundleIdentifier", "com.zelto.ZeltoCrashReporter"}});
    writeInfo(a + "/Zelto Crash Handler.app/Contents/Info.plist", daemonInfo);
    touch(a + "/Zelto Crash Handler.app/Contents/MacOS/Zelto Crash Handler");
    touch(a + "/Zelto Crash Handler.app/Contents/Resources/CrashIcon.icns");
    writeInfo(a + "/Zelto Crash Reporter.app/Contents/Info.plist",
              {{"CFBundleExecutable", "Zelto Crash Reporter"}});
    touch(a + "/Zelto Crash Reporter.app/Contents/MacOS/Zelto Crash Reporter");
    writeInfo(a + "/Logvane.app/Contents/Info.plist", {{"CFBundleExecutable", "Logvane"}});
    touch(a + "/Logvane.app/Contents/MacOS/Logvane");
    // Runs on the finished fixture and before a Bundle is opened on it, so discovery sees the
    // damage. An empty std::function would throw when called, hence the test.
    if (mutate) mutate();
    // Made anew for each run, so a missing file afterwards means that this run removed it.
    touch(dataFile);
    // Taken last, so log() returns the messages of this discovery and none from earlier runs in
    // the same process.
    before = zcrtest::clientLogMessages().size();
    return ValidateRequiredParametersWithBundles(platform::Bundle::atPath(app),
                                                 platform::Bundle::atPath(framework), message);
  }
  Lines log() { return zcrtest::clientLogSince(before); }
  // Clears what an earlier run stored in the process. Without it a stale value could satisfy an
  // expectation, or take the place of one that discovery fails to find, as the last step of
  // VersionsIconsAndProductValues shows.
  static void resetState() {
    for (Text* t : {&sApplicationName, &sApplicationVersion, &zeltoProductVersion, &zeltoProductBuild,
                    &starwickProductFamily, &starwickProductName, &crashDialogDisplayName,
                    &sIconLocation, &sCrashReporterAppPath, &defaultDescription, &browserAppName,
                    &browserAppVersion, &browserAppBuild, &binaryImageName, &daemonPath})
      *t = std::nullopt;
  }
  // Replaces an application folder by a plain file: found as a resource, unreadable as a bundle.
  static void replaceByFile(const std::string& path) {
    // The folder has to go first, because a stream cannot open a directory for writing and touch()
    // would leave it as it was.
    fs::remove_all(path);
    touch(path);
  }

  std::string root, app, framework, a, dataFile;
  Dictionary hostInfo, daemonInfo;
  std::size_t before = 0;
};

// With no message passed, the default description becomes an empty string. The browser values and
// the image name end as empty strings too, and since resetState() had cleared them, discovery
// itself must have set them.
TEST_F(HostDiscovery, StoresEveryValue) {
  resetState();
  ASSERT_TRUE(discover({}, std::nullopt));
  EXPECT_EQ(log(), Lines{});
  EXPECT_EQ(sApplicationName, "Studio");
  EXPECT_EQ(crashDialogDisplayName, "Studio");
  EXPECT_EQ(sApplicationVersion, "7");
  EXPECT_EQ(sIconLocation, app + "/Contents/Resources/AppIcon.icns");
  EXPECT_EQ(daemonPath, a + "/Zelto Crash Handler.app/Contents/MacOS/Zelto Crash Handler");
  EXPECT_EQ(sCrashReporterAppPath, a + "/Zelto Crash Reporter.app/Contents/MacOS/Zelto Crash Reporter");
  EXPECT_EQ(defaultDescription, "");
  EXPECT_EQ(zeltoProductVersion, "24.1");
  EXPECT_EQ(zeltoProductBuild, "100");
  EXPECT_EQ(starwickProductFamily, "Creative");
  EXPECT_EQ(starwickProductName, "StudioPro");
  for (const Text* t : {&browserAppName, &browserAppVersion, &browserAppBuild, &binaryImageName})
    EXPECT_EQ(*t, "");
  EXPECT_TRUE(fs::exists(dataFile));
}

TEST_F(HostDiscovery, EachFailureGivesItsMessage) {
  struct Case {
    const char* message;
    bool removesData;
    std::function<void(HostDiscovery&)> mutate;
    // The added line that names the cause; "@" stands for the fixture's folder.
    const char* cause;
  };
  const Case cases[] = {
      {"ZeltoCrashReporterInitialize: Couldn't find executable name. Tried CFBundleDisplayNameKey, "
       "CFBundleNameKey, and CFBundleExecutableKey.",
       false,
       [](HostDiscovery& t) {
         writeInfo(t.app + "/Contents/Info.plist",
                   {{"CFBundleExecutable", " "}, {"CFBundleName", "\t\n"}, {"CFBundleVersion", "7"}});
       },
       "@/Studio.app/Contents/Info.plist has no CFBundleExecutable, CFBundleDisplayName or "
       "CFBundleName text"},
      {"ZeltoCrashReporterInitialize: Couldn't find executable name. Tried CFBundleDisplayNameKey, "
       "CFBundleNameKey, and CFBundleExecutableKey.",
       false, [](HostDiscovery& t) { fs::remove(t.app + "/Contents/Info.plist"); },
       "no Info.plist could be read at @/Studio.app/Contents/Info.plist"},
      {"ZeltoCrashReporterInitialize: Couldn't find the Zelto Crash Handler.app folder", false,
       [](HostDiscovery& t) { fs::remove_all(t.a + "/Zelto Crash Handler.app"); },
       "no @/ZeltoCrashReporter.framework/Versions/A/Zelto Crash Handler.app"},
      {"ZeltoCrashReporterInitialize: Couldn't create the ZeltoCRDaemon.app bundle", false,
       [](HostDiscovery& t) { replaceByFile(t.a + "/Zelto Crash Handler.app"); },
       "Zelto Crash Handler.app is not a folder"},
      {"ZeltoCrashReporterInitialize: Couldn't get the ZeltoCRDaemon.app executable path", false,
       [](HostDiscovery& t) { fs::remove_all(t.a + "/Zelto Crash Handler.app/Contents/MacOS"); },
       "no executable @/ZeltoCrashReporter.framework/Versions/A/Zelto Crash Handler.app/Contents/"
       "MacOS/Zelto Crash Handler"},
      {"ZeltoCrashReporterInitialize: Couldn't find executable version. Tried kCFBundleVersionKey "
       "and ShortVersionString.",
       false,
       [](HostDiscovery& t) {
         Dictionary info = t.hostInfo;
         info["CFBundleVersion"] = Value(Array{"7"});
         writeInfo(t.app + "/Contents/Info.plist", info);
       },
       "@/Studio.app/Contents/Info.plist has no CFBundleVersion text or number"},
      {"ZeltoCrashReporterInitialize: Couldn't get the default icon file name", false,
       [](HostDiscovery& t) {
         fs::remove(t.app + "/Contents/Resources/AppIcon.icns");
         writeInfo(t.a + "/Zelto Crash Handler.app/Contents/Info.plist",
                   {{"CFBundleExecutable", "Zelto Crash Handler"}});
       },
       "@/ZeltoCrashReporter.framework/Versions/A/Zelto Crash Handler.app/Contents/Info.plist has "
       "no CFBundleIconFile, and the application names no icon that exists"},
      {"ZeltoCrashReporterInitialize: Couldn't find the Zelto Crash Reporter.app folder", false,
       [](HostDiscovery& t) { fs::remove_all(t.a + "/Zelto Crash Reporter.app"); },
       "no @/ZeltoCrashReporter.framework/Versions/A/Zelto Crash Reporter.app"},
      {"ZeltoCrashReporterInitialize: Couldn't create the Zelto Crash Reporter.app bundle", true,
       [](HostDiscovery& t) { replaceByFile(t.a + "/Zelto Crash Reporter.app"); },
       "Zelto Crash Reporter.app is not a folder"},
      {"ZeltoCrashReporterInitialize: Couldn't get the Zelto Crash Reporter.app executable path",
       true,
       [](HostDiscovery& t) { fs::remove_all(t.a + "/Zelto Crash Reporter.app/Contents/MacOS"); },
       "no executable @/ZeltoCrashReporter.framework/Versions/A/Zelto Crash Reporter.app/Contents/"
       "MacOS/Zelto Crash Reporter"},
      {"LogvaneInitialize: Couldn't find the Logvane.app bundle", true,
       [](HostDiscovery& t) { fs::remove_all(t.a + "/Logvane.app"); },
       "no @/ZeltoCrashReporter.framework/Versions/A/Logvane.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    resetState();
    EXPECT_FALSE(discover([&] { c.mutate(*this); }));
    std::string cause = c.cause;
    if (const size_t at = cause.find('@'); at != std::string::npos) cause.replace(at, 1, root);
    EXPECT_EQ(log(), (Lines{"[ERROR] " + std::string(c.message),
                            "[ERROR] ZeltoCrashReporterInitialize: cause: " + cause}));
    EXPECT_EQ(fs::exists(dataFile), !c.removesData);
  }
  // The last failure comes after every other value was stored.
  EXPECT_EQ(defaultDescription, "m");
  EXPECT_EQ(zeltoProductVersion, "24.1");
  EXPECT_EQ(starwickProductName, "StudioPro");

  resetState();
  touch(dataFile);
  before = zcrtest::clientLogMessages().size();
  EXPECT_FALSE(ValidateRequiredParametersWithBundles(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(log(), (Lines{"[ERROR] ZeltoCrashReporterInitialize: Couldn't get the main bundle",
                          "[ERROR] ZeltoCrashReporterInitialize: cause: /proc/self/exe cannot be "
                          "read"}));
  EXPECT_FALSE(ValidateRequiredParametersWithBundles(platform::Bundle::atPath(app), std::nullopt,
                                                     std::nullopt));
  EXPECT_EQ(log().back(),
            "[ERROR] ZeltoCrashReporterInitialize: cause: the library lies in no "
            "ZeltoCrashReporter.framework whose Info.plist has CFBundleIdentifier "
            "com.zelto.ZeltoCrashReporter");
  EXPECT_TRUE(fs::exists(dataFile));
}

// The application name comes from the executable key first and falls back to the display name or
// the bundle name. The dialog name tries CrashDialogDisplayName, then those two, and at last the
// application name. Blank text and values that are not strings are passed over: an executable of 5
// with the name Named gives Named for both.
TEST_F(HostDiscovery, NamesAreTrimmedAndFallBack) {
  struct Case {
    Dictionary names;
    const char* application;
    const char* dialog;
  };
  const Case cases[] = {
      {{{"CFBundleExecutable", "  "}, {"CFBundleDisplayName", "Studio Pro "}}, "Studio Pro", "Studio Pro"},
      {{{"CFBundleExecutable", "\xe2\x80\x83studio\n"}, {"CFBundleName", "Name"}}, "studio", "Name"},
      {{{"CFBundleExecutable", "exe"}, {"CFBundleDisplayName", " Disp "}, {"CrashDialogDisplayName", "  "}},
       "exe", "Disp"},
      {{{"CFBundleExecutable", "exe"}, {"CFBundleDisplayName", " "}, {"CrashDialogDisplayName", " "}},
       "exe", "exe"},
      {{{"CFBundleExecutable", "exe"}, {"CrashDialogDisplayName", " Dialog\t"}}, "exe", "Dialog"},
      {{{"CFBundleExecutable", Value(5)}, {"CFBundleName", "Named"}}, "Named", "Named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.application);
    resetState();
    Dictionary info = c.names;
    info["CFBundleVersion"] = "7";
    info["CFBundleIconFile"] = "AppIcon";
    hostInfo = info;
    EXPECT_TRUE(discover());
    EXPECT_EQ(sApplicationName, c.application);
    EXPECT_EQ(crashDialogDisplayName, c.dialog);
  }
}

// The steps build on each other: edits to hostInfo add up, and the stored values are cleared once,
// at the start.
TEST_F(HostDiscovery, VersionsIconsAndProductValues) {
  resetState();
  hostInfo.erase("Zelto Product Version");
  hostInfo.erase("Zelto Product Build");
  hostInfo.erase("CFBundleShortVersionString");
  // A numeric version is stored as the text 42, and with no product version or short version
  // present it serves as the product version too. The product build does not fall back to it and
  // stays unset.
  hostInfo["CFBundleVersion"] = Value(42);
  hostInfo.erase("StarwickProductFamily");
  EXPECT_TRUE(discover([&] { fs::remove(app + "/Contents/Resources/AppIcon.icns"); }));
  EXPECT_EQ(sApplicationVersion, "42");
  EXPECT_EQ(zeltoProductVersion, "42");
  EXPECT_EQ(zeltoProductBuild, std::nullopt);
  EXPECT_EQ(starwickProductFamily, "");
  EXPECT_EQ(sIconLocation, a + "/Zelto Crash Handler.app/Contents/Resources/CrashIcon.icns");

  // An icon named with its extension is found without a type; no icon key falls back too.
  hostInfo["CFBundleIconFile"] = "pic.png";
  hostInfo["CFBundleShortVersionString"] = "4.2";
  EXPECT_TRUE(discover([&] { touch(app + "/Contents/Resources/pic.png"); }));
  EXPECT_EQ(sIconLocation, app + "/Contents/Resources/pic.png");
  EXPECT_EQ(zeltoProductBuild, "4.2");
  hostInfo.erase("CFBundleIconFile");
  EXPECT_TRUE(discover());
  EXPECT_EQ(sIconLocation, a + "/Zelto Crash Handler.app/Contents/Resources/CrashIcon.icns");
  // The daemon's icon file itself may be missing: no failure, no icon.
  EXPECT_TRUE(discover([&] { fs::remove(a + "/Zelto Crash Handler.app/Contents/Resources/CrashIcon.icns"); }));
  // The earlier runs had stored a path, so discovery must have cleared it.
  EXPECT_EQ(sIconLocation, std::nullopt);

  // A version of another kind keeps the one found before.
  hostInfo["CFBundleVersion"] = Value(Array{});
  // The same kind of value fails discovery in EachFailureGivesItsMessage, where nothing was stored
  // before.
  EXPECT_TRUE(discover());
  EXPECT_EQ(sApplicationVersion, "42");
}

}  // namespace
