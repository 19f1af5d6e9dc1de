// Writers of the preference list in several processes at once, the library's among them: every
// key each one adds is still there at the end.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "ZeltoCrashReporterFramework/Exports.h"
#include "delivery/Preferences.h"
#include "tests/support/TemporaryFolder.h"

namespace {

TEST(PreferenceLock, NoWriterLosesAnothersUpdate) {
  zcrtest::TemporaryFolder home("prefs");
  home.becomeHome();
  constexpr int kWriters = 4, kRounds = 15;
  std::vector<pid_t> children;
  for (int c = 0; c < 2 * kWriters; ++c) {
    const pid_t child = fork();
    if (child == 0) {
      for (int r = 0; r < kRounds; ++r) {
        if (c % 2 == 0) {
          // As the daemon and the crash reporter write: a key of their own.
          delivery::changePreferences([&](platform::plist::Dictionary& list) {
            list.insert_or_assign("key_" + std::to_string(c) + "_" + std::to_string(r),
                                  platform::plist::Value(r));
            return true;
          });
        } else {
          // The library's own read-modify-write of the whole list.
          zcr::SetCRReportSendPreference(r % 3);
        }
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto list = delivery::readPreferences();
  int missing = 0;
  for (int c = 0; c < 2 * kWriters; c += 2) {
    for (int r = 0; r < kRounds; ++r) {
      missing += list.count("key_" + std::to_string(c) + "_" + std::to_string(r)) == 0;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_TRUE(list.count("always_never_send"));
}

}  // namespace
