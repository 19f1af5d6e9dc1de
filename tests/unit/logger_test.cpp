#include <gtest/gtest.h>

#include "logging/CRLogger.h"

TEST(LoggerCodeInfo, JoinsFileAndLine) {
  EXPECT_EQ(CRLogger::Logger::GetCodeInfo("x", -1), "File:x LINE:-1");
}
