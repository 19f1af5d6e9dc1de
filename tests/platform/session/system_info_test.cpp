// Process, OS and host facts, and the local-time formats of reports.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/session/SystemInfo.h"

using namespace platform;

TEST(SystemInfo, KernelReleaseGivesThreeNumbers) {
  struct Case {
    const char* release;
    long major, minor, patch;
  } cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0}, {"6.18.44-fc-v5701", 6, 18, 44}, {"5.10", 5, 10, 0},
      {"4.19.0+", 4, 19, 0},       {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const OSVersion v = parseKernelRelease(c.release);
    EXPECT_EQ(v.major, c.major) << c.release;
    EXPECT_EQ(v.minor, c.minor) << c.release;
    EXPECT_EQ(v.patch, c.patch) << c.release;
  }
}

TEST(SystemInfo, PrettyHostNameFromMachineInfo) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Ann's Mac Pro\"\n", "Ann's Mac Pro"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME='a b'\nDEPLOYMENT=x\n", "a b"},
      {"PRETTY_HOSTNAME=plain", "plain"},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"", "say \"hi\""},
      {"  PRETTY_HOSTNAME=Ann\\'s\\ box # comment", "Ann's box"},
      {"PRETTY_HOSTNAME=", std::nullopt},
      {"CHASSIS=vm\n", std::nullopt},
      {"#PRETTY_HOSTNAME=x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyHostNameFrom(c.text), c.name) << c.text;
  EXPECT_FALSE(localizedHostName().empty());
}

TEST(SystemInfo, TheDistributionFromOsRelease) {
  const struct {
    const char* text;
    const char* id;
    const char* version;
    const char* pretty;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nID=debian\nID_LIKE=\"rhel fedora\"\n",
       "debian", "12", "Debian GNU/Linux 12 (bookworm)"},
      {"ID_LIKE=debian\nID='ubuntu'\nVERSION_ID=24.04 # LTS\n", "ubuntu", "24.04", ""},
      {"ID=arch\nBUILD_ID=rolling\n", "arch", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    const OsRelease release = osReleaseFrom(c.text);
    EXPECT_EQ(release.id, c.id) << c.text;
    EXPECT_EQ(release.versionId, c.version) << c.text;
    EXPECT_EQ(release.prettyName, c.pretty) << c.text;
  }
}

TEST(SystemInfo, LocalDatesFollowTheZoneAcrossItsChanges) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  refreshLocalTimeZone();
  EXPECT_EQ(formatLocalDay(1705320000), "2024-01-15");
  EXPECT_EQ(formatLocalDateTime(1705320000), "2024-01-15 13:00:00 +0100");
  EXPECT_EQ(formatLocalDateTime(1720000000), "2024-07-03 11:46:40 +0200");
  // The cached offset is used from the last change to the next one: it must agree with the C
  // library on both sides of every change in the past and the coming year.
  const int64_t now = currentTime();
  for (int64_t t = now - 420LL * 86400; t < now + 420LL * 86400; t += 3 * 3600 + 17) {
    const time_t when = static_cast<time_t>(t);
    struct tm local{};
    localtime_r(&when, &local);
    char expected[64];
    strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S %z", &local);
    ASSERT_EQ(formatLocalDateTime(t), expected) << t;
  }
  setenv("TZ", "EST5", 1);
  refreshLocalTimeZone();
  EXPECT_EQ(formatLocalDateTime(1705320000), "2024-01-15 07:00:00 -0500");
  EXPECT_EQ(formatLocalDay(1705294800 - 1), "2024-01-14");
}

// A report formats the process's start, which lies before the cache was filled; it must come
// from the cache too, since the C library's local time takes a lock a stopped thread may hold.
TEST(SystemInfo, TimesShortlyBeforeTheRefreshUseTheCachedOffset) {
  setenv("TZ", "EST5", 1);
  refreshLocalTimeZone();
  setenv("TZ", "UTC0", 1);
  tzset();  // the C library now says +0000; the cache still says -0500
  const int64_t now = currentTime();
  for (const int64_t t : {now, now - 60, now - 86400, now - 300 * int64_t{86400}}) {
    const std::string text = formatLocalDateTime(t);
    EXPECT_EQ(text.substr(text.size() - 5), "-0500") << t;
  }
  setenv("TZ", "EST5", 1);
  refreshLocalTimeZone();
}

TEST(SystemInfo, FactsOfTheRunningProcess) {
  EXPECT_EQ(currentProcessId(), getpid());
  EXPECT_EQ(parentProcessId(), getppid());
  EXPECT_EQ(processName(), std::string(program_invocation_short_name));
  EXPECT_EQ(processNameOf(getpid()), processName().substr(0, 15));
  EXPECT_EQ(executablePathOf(getpid()), std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(executablePathOf(0x3fffffff), std::nullopt);
  EXPECT_EQ(processNameOf(0x3fffffff), std::nullopt);
  const auto start = processStartTime();
  ASSERT_TRUE(start.has_value());
  EXPECT_LE(*start, currentTime());
  EXPECT_GE(*start, currentTime() - 100);
  EXPECT_TRUE(operatingSystemVersion().has_value());
}
