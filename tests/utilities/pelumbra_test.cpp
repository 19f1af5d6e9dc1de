// The analytics session link: finding a session id in the session-info folders and the
// per-process hand-off file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "platform/storage/Files.h"
#include "tests/support/EarlyHome.h"
#include "tests/support/TemporaryFolder.h"
#include "utilities/source/Pelumbra.h"

namespace fs = std::filesystem;

namespace {

// Checks how a session id is found from file names, how that session's logs are gathered, and how
// an id is written to a file named after the process id. Fixture tests run against a temporary
// home and create the folders and files they need, so each expected result follows from what the
// test itself put on disk. The last test stands outside the fixture and compares folder strings
// only, because the user library they start from depends on who runs the tests.
class SessionLink : public ::testing::Test {
 protected:
  // UserLibrary is a global that HandOffFileHoldsExactlyTheLine changes, so it is set again before
  // each fixture test.
  void SetUp() override {
    temporaryHome.becomeHome();
    UserLibrary = "~/Library";
  }
  // Must stay declared before `home`, whose initializer calls path() on it; members are
  // initialized in declaration order.
  zcrtest::TemporaryFolder temporaryHome{"zcr-session"};

  // Creates missing parent folders too. The content is a mere placeholder, since the ids expected
  // by these tests come from the file names.
  static void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  // The object's folders lie in this test's home unless a root process has a console user.
  bool foldersAreOurs(const Pelumbra& p) const {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    return platform::expandTilde(p.sessionFolder()).rfind(home, 0) == 0;
  }

  const std::string home = temporaryHome.path();
};

// Names are split at underscores. In SI_F_N_sess1_42_Studio the id is the fourth field, index 3
// from zero. With family A_B and name C, SI_A_B_C_x_sess5_42_Studio has it at index 5 from zero,
// the sixth field; the decoy has the right pid and app but lacks _A_B_C_.
TEST_F(SessionLink, MatchesSessionInfoNames) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string app, pid, family, product;
    std::optional<std::string> id;
  } cases[] = {
      {"no family: fourth field", {"SI_F_N_sess1_42_Studio.sif"}, "Studio", "42", "", "", "sess1"},
      {"family without name counts as none", {"SI_F_N_sess2_42_Studio"}, "Studio", "42", "F", "",
       "sess2"},
      {"family A_B and name C: field 5, only names with _A_B_C_",
       {"SI_A_C_B_x_decoy_42_Studio", "SI_A_B_C_x_sess5_42_Studio"}, "Studio", "42", "A_B", "C",
       "sess5"},
      {"pid 421 is not pid 42", {"SI_F_N_bad_421_Studio"}, "Studio", "42", "", "", std::nullopt},
      {"pid 42 found beside 421", {"SI_F_N_bad_421_Studio", "SI_F_N_good_42_Studio"}, "Studio",
       "42", "", "", "good"},
      {"too few fields", {"x_42_Studio"}, "Studio", "42", "", "", std::nullopt},
      {"case matters", {"SI_F_N_s_42_studio"}, "Studio", "42", "", "", std::nullopt},
  };
  Pelumbra pelumbra;
  int serial = 0;
  for (const auto& c : cases) {
    // A folder per case keeps one case's entries from matching in the next. The trailing slash is
    // needed because entry names are appended directly.
    const std::string folder = home + "/sif" + std::to_string(serial++) + "/";
    fs::create_directories(folder);
    for (const auto& entry : c.entries) touch(folder + entry);
    EXPECT_EQ(pelumbra.getPelumbraSessionIDFromSIFFile(c.app, c.pid, c.family, c.product, folder),
              c.id)
        << c.name;
  }
  // A folder that does not exist gives nullopt, the same as one without a match.
  EXPECT_EQ(pelumbra.getPelumbraSessionIDFromSIFFile("Studio", "42", "", "", home + "/none/"),
            std::nullopt);
}

TEST_F(SessionLink, SearchesTheSecondFolderOnlyWhenTheFirstHasNothing) {
  Pelumbra pelumbra;
  if (!foldersAreOurs(pelumbra)) GTEST_SKIP() << "root with a console user";
  const std::string first = platform::expandTilde(pelumbra.sessionFolder());
  const std::string second = platform::expandTilde(pelumbra.plSessionFolder());
  EXPECT_EQ(pelumbra.getPelumbraDataForApp("Studio", "42", "", ""), "");  // no folders at all

  touch(second + "SI_F_N_fromSecond_42_Studio");
  // The first folder now exists but is empty, which must still lead on to the second.
  fs::create_directories(first);
  // App and pid are trimmed, including the no-break space U+00A0 (bytes C2 A0). The literal is
  // split because a hex escape would otherwise swallow the digits of 42.
  EXPECT_EQ(pelumbra.getPelumbraDataForApp(" Studio\t", "\xC2\xA0" "42 ", "", ""), "fromSecond");
  // Both folders now hold a match for the same app and pid, so the answer shows which one wins.
  touch(first + "SI_F_N_fromFirst_42_Studio");
  EXPECT_EQ(pelumbra.getPelumbraDataForApp("Studio", "42", "", ""), "fromFirst");
}

TEST_F(SessionLink, LogFilesOfASession) {
  Pelumbra pelumbra;
  if (!foldersAreOurs(pelumbra)) GTEST_SKIP() << "root with a console user";
  const std::string logs = platform::expandTilde(pelumbra.logFolder());
  EXPECT_TRUE(pelumbra.getLogFilesForSessionID("s1").empty());
  EXPECT_TRUE(fs::is_directory(logs));  // made on first use
  // Written out of name order, with s2_x belonging to another session, so the checks below cover
  // both filtering and ordering.
  for (const char* name : {"s1_a", "s1_c", "s1_b", "s2_x"}) {
    std::ofstream(logs + "/" + name) << "<" << name << ">";
  }
  auto files = pelumbra.getLogFilesForSessionID("s1");
  EXPECT_EQ(files.size(), 3u);
  // Of three files, the last two by name are joined in ascending order. The call also changes its
  // argument: the names it took are removed and s1_a stays behind.
  EXPECT_EQ(pelumbra.getDatafromLogFiles(files), "<s1_b><s1_c>");
  EXPECT_EQ(files, std::vector<std::string>{"s1_a"});
  std::vector<std::string> none;
  EXPECT_EQ(pelumbra.getDatafromLogFiles(none), "");
  // A file that does not decode as UTF-8 (here an overlong "/") adds nothing.
  std::ofstream(logs + "/s3_a") << "<s3_a>";
  std::ofstream(logs + "/s3_b") << "\xC0\xAF";
  std::vector<std::string> mixed{"s3_b", "s3_a"};
  EXPECT_EQ(pelumbra.getDatafromLogFiles(mixed), "<s3_a>");
}

TEST_F(SessionLink, HandOffFileHoldsExactlyTheLine) {
  UserLibrary = "~/HostLibrary";  // the debug log makes Library/Logs/Zelto in the home it sees
  const std::string zelto = home + "/HostLibrary/Logs/Zelto";
  const std::string file = zelto + "/pelumbraData_" + std::to_string(getpid()) + ".swlog";
  EXPECT_EQ(zcr::sessionHandOffPath(getpid()), file);

  // The result is true even though the write fails; the failure shows only in the log, and the
  // missing folder is not created.
  EXPECT_TRUE(zcr::SetCRStarwickSessionId("abc"));  // no folder yet: still done
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(zelto));
  auto log = zcrtest::clientLogMessages();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "[ERROR] Error writing Starwick Session ID in file present at : " + file),
            log.end());

  fs::create_directories(zelto);
  EXPECT_TRUE(zcr::SetCRStarwickSessionId("abc"));
  EXPECT_EQ(platform::readFile(file), "StarwickSessionId:  abc");
  // 17 characters of label, a colon, two spaces and the 3 of "abc" make 23 bytes, so no newline or
  // terminator follows the id.
  EXPECT_EQ(fs::file_size(file), 23u);
  // A later id replaces the whole content instead of being appended.
  EXPECT_TRUE(zcr::SetCRStarwickSessionId("second-id"));
  EXPECT_EQ(platform::readFile(file), "StarwickSessionId:  second-id");
  EXPECT_FALSE(zcr::SetCRStarwickSessionId(nullptr));
  log = zcrtest::clientLogMessages();
  EXPECT_EQ(log.back(),
            "[ERROR] SetCRStarwickSessionId is called with NULL Starwick Session ID, exiting!");
  // The refused null call leaves the earlier id in place.
  EXPECT_EQ(platform::readFile(file), "StarwickSessionId:  second-id");
}

TEST(SessionLinkUser, RootWithoutConsoleUserKeepsItsOwnHome) {
  Pelumbra pelumbra;
  // The plain "~/Library" holds unless both conditions are met: running as root and a console user
  // being logged in. Then the path names that user, in the "~name/Library" form.
  if (!Pelumbra::IsRootUser() || Pelumbra::GetLoggedInUserName() == "<none>") {
    EXPECT_EQ(pelumbra.userLibrary(), "~/Library");
  } else {
    EXPECT_EQ(pelumbra.userLibrary(), "~" + Pelumbra::GetLoggedInUserName() + "/Library");
  }
  EXPECT_EQ(pelumbra.sessionFolder(), pelumbra.userLibrary() + "/Logs/Zelto/PelumbraQN/SessionInfo/");
  EXPECT_EQ(pelumbra.plSessionFolder(), pelumbra.userLibrary() + "/Logs/Zelto/Pelumbra/SessionInfo/");
  EXPECT_EQ(pelumbra.logFolder(), pelumbra.userLibrary() + "/Logs/Zelto/Logvane2QN/");
}

}  // namespace
