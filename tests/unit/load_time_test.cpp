// What the library sets up while it is loaded, and the version and build queries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>

#include "ZeltoCrashReporterFramework/ClientCore.h"
#include "ZeltoCrashReporterFramework/ClientState.h"
#include "platform/User.h"
#include "tests/support/Scenario.h"

using zcrtest::Scenario;

// Runs a child process that prints its pid, then takes the first line of that process's log apart
// from left to right: head, timestamp, value, source location.
TEST(LoadTime, FirstLogLineOfAProcessThatOnlyLoadsTheLibrarySaysWhetherItIsRoot) {
  Scenario s;
  s.enableDebugLog();
  const auto outcome = s.run({"pid"});
  ASSERT_EQ(outcome.status, 0);
  // Drops a four-character prefix and the final newline. With "pid:123\n", 8 characters long, it
  // takes 8 - 5 = 3 characters from offset 4, giving "123". The status check above has to come
  // first, because a shorter output would make substr throw.
  const std::string pid = outcome.out.substr(4, outcome.out.size() - 5);
  const auto log = s.clientLog(std::stoi(pid));
  ASSERT_FALSE(log.empty());
  const std::string root = getuid() == 0 ? "true" : "false";
  // [INFO] | PID:<pid> | TIME:yyyy-mm-ddThh:mm:ssZ | VALUE:... | DETAIL:File:<path> LINE:<n>
  const std::string head = "[INFO] | PID:" + pid + " | TIME:";
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(log[0].rfind(head, 0), 0u) << log[0];
  const std::string stamp = log[0].substr(head.size(), 20);
  EXPECT_EQ(stamp.size(), 20u);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // In the template a 0 stands for any digit and every other character must match exactly. Only
    // the shape is checked, so a month of 99 would pass.
    const char expected = std::string("0000-00-00T00:00:00Z")[i];
    EXPECT_TRUE(expected == '0' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0
                                : stamp[i] == expected)
        << stamp;
  }
  const std::string rest = log[0].substr(head.size() + 20);
  const std::string value = " | VALUE:Root user logged in: " + root + " | DETAIL:File:";
  ASSERT_EQ(rest.rfind(value, 0), 0u) << log[0];
  const auto line = rest.find("ClientCore.cpp LINE:");
  ASSERT_NE(line, std::string::npos) << log[0];
  // 20 is the length of "ClientCore.cpp LINE:", so what remains is the line number up to the end
  // of the log line.
  const std::string number = rest.substr(line + 20);
  // Needed beside the digit check, since find_first_not_of also returns npos for an empty string.
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << log[0];
}

TEST(LoadTime, SetsUpTheStateAndTheUsersLibraryFolder) {
  // These globals are read in the test process itself, not in a child, so a test that changed them
  // earlier in the same process would break these expectations.
  EXPECT_EQ(publisher_process.pid, 0);
  EXPECT_EQ(publisher_process.name, "PID Not Found");
  EXPECT_TRUE(cr_signals.empty());
  EXPECT_FALSE(runningDaemonInstance);
  // Only a root process with somebody at the console reaches into that user's home; without
  // one it keeps its own.
  const auto console = platform::consoleUserName();
  // Both conditions must hold. Root with "ann" at the console gives "~ann/Library", while a
  // non-root process gives "~/Library" even when a console user exists.
  if (platform::realUserIsRoot() && console) {
    EXPECT_EQ(UserLibrary, "~" + *console + "/Library");
  } else {
    EXPECT_EQ(UserLibrary, "~/Library");
  }
  EXPECT_EQ(GetLoggedInUserName(), console.value_or("<none>"));
}

TEST(Version, AnswersTheFrameworksBundleVersionBeforeAnyInitialisation) {
  Scenario s;
  const std::string info = s.frameworkA() + "/Resources/Info.plist";
  const std::string id = "com.zelto.ZeltoCrashReporter";
  // A version is answered only when the identifier matches and the version is a string. An integer
  // 3, another identifier or unreadable content all give "(null)".
  const struct {
    std::string content;
    std::string answer;
  } cases[] = {
      {Scenario::plistXml({{"CFBundleIdentifier", id}, {"CFBundleVersion", "9.8.7"}}), "9.8.7"},
      {Scenario::plistXml({{"CFBundleIdentifier", id}}), "(null)"},
      {Scenario::plistXml({{"CFBundleIdentifier", id}}, "<key>CFBundleVersion</key><integer>3</integer>"),
       "(null)"},
      {Scenario::plistXml({{"CFBundleIdentifier", "com.other"}, {"CFBundleVersion", "1"}}), "(null)"},
      {"not a property list", "(null)"},
  };
  for (const auto& c : cases) {
    Scenario::writeFile(info, c.content);
    // Asks twice within one process, so the second answer must equal the first. Each case starts a
    // new process and so reads the file just written.
    const auto outcome = s.run({"version", "version"});
    EXPECT_EQ(outcome.out, "version:" + c.answer + "\nversion:" + c.answer + "\n") << c.content;
  }
  unlink(info.c_str());
  EXPECT_EQ(s.run({"version"}).out, "version:(null)\n");
}

TEST(Version, BuildTextOfTheKernel) {
  const auto build = osVersionBuild();
  ASSERT_TRUE(build);
  EXPECT_FALSE(build->empty());
  // A std::string can hold a NUL, for instance when a buffer's terminator is counted in its
  // length, and that would go unnoticed in printed output.
  EXPECT_EQ(build->find('\0'), std::string::npos);
}
