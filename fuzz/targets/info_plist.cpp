// The host's Info.plist as host discovery reads it: the bytes are the information dictionary of
// an application bundle whose framework holds all three sibling applications, and discovery
// runs on the two bundles.
#include <fstream>
#include <optional>
#include <string>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/HostDiscovery.h"
#include "fuzz/FuzzTarget.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Files.h"
#include "platform/storage/Plist.h"

namespace {

// Parent folders come first because an ofstream creates none. Truncating matters for the host's
// plist, rewritten on each run: a shorter input must not keep the tail of a longer one.
void write(const std::string& path, const std::string& content) {
  (void)platform::createDirectories(platform::deletingLastPathComponent(path));
  // The stream is a temporary, so it is flushed and closed by the end of this statement, before
  // discovery reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Only the executable varies; "Icon" matches the Icon.icns that Fixture puts in each application's
// Resources.
std::string infoOf(const std::string& executable) {
  return platform::plist::toXml(platform::plist::Value(
      platform::plist::Dictionary{{"CFBundleExecutable", executable},
                                  {"CFBundleIconFile", "Icon"},
                                  {"CFBundleIdentifier", "com.zelto.ZeltoCrashReporter"},
                                  {"CFBundleVersion", "1.0.0"}}));
}

// The part of the tree that no input changes, built once per process. The host's own Info.plist is
// left to the target.
struct Fixture {
  std::string host, framework;
  Fixture() {
    const std::string root = zcrfuzz::scratchFolder("info_plist");
    host = root + "/Host.app";
    framework = root + "/ZeltoCrashReporter.framework";
    write(host + "/Contents/MacOS/host", "");
    write(host + "/Contents/Resources/Icon.icns", "");
    write(framework + "/Versions/A/Resources/Info.plist", infoOf("ZeltoCrashReporter"));
    // Each name serves as folder, CFBundleExecutable and file under MacOS, so the three must
    // agree: "Logvane" gives Logvane.app/Contents/MacOS/Logvane.
    for (const char* app : {"Zelto Crash Handler", "Zelto Crash Reporter", "Logvane"}) {
      const std::string contents = framework + "/Versions/A/" + app + ".app/Contents";
      write(contents + "/Info.plist", infoOf(app));
      write(contents + "/MacOS/" + app, "");
      write(contents + "/Resources/Icon.icns", "");
    }
  }
};

}  // namespace

ZCR_FUZZ_TARGET(info_plist) {
  static const Fixture fixture;
  // Built with its size, the string keeps NUL bytes; an empty input gives an empty plist, not a
  // missing one.
  write(fixture.host + "/Contents/Info.plist",
        std::string(reinterpret_cast<const char*>(data), size));
  // Discovery keeps what it stored before a failure; each input starts from nothing.
  for (Text* value :
       {&sApplicationName, &sApplicationVersion, &zeltoProductVersion, &zeltoProductBuild,
        &starwickProductFamily, &starwickProductName, &crashDialogDisplayName, &sIconLocation,
        &sCrashReporterAppPath, &defaultDescription, &daemonPath})
    value->reset();
  UserLibrary = "~/Library";
  (void)ValidateRequiredParametersWithBundles(platform::Bundle::atPath(fixture.host),
                                              platform::Bundle::atPath(fixture.framework),
                                              std::string("message"));
  // Zero whatever discovery answered, as the regression test expects.
  return 0;
}
