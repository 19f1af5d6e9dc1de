/*
 * Checks two text helpers of the logger: the file and line tag against a fixed string, and the UTC
 * timestamp against gmtime_r and strftime.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "logging/CRLogger.h"

TEST(LoggerCodeInfo, JoinsFileAndLine) {
  EXPECT_EQ(CRLogger::Logger::GetCodeInfo("x", -1), "File:x LINE:-1");
}

TEST(LoggerTime, MatchesTheCLibraryAcrossCalendarEdges) {
  // -1 falls in 1969, before the epoch. 2100 is not a leap year, so 4107542400 must give March
  // 1st, not February 29th.
  const std::time_t cases[] = {
      0,           -1,          1709629687 /* 2024-03-05T09:08:07Z */,
      951782400 /* 2000-02-29 */, 951868799, 4107542399 /* 2100-02-28T23:59:59 */,
      4107542400,  253402300799 /* 9999-12-31T23:59:59 */, 1735689599, 1735689600};
  for (std::time_t when : cases) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &utc);
    char actual[64];
    CRLogger::FormatUtcTimestamp(when, actual, sizeof actual);
    EXPECT_STREQ(actual, expected) << "time " << when;
  }
}
