// Where a crashed host's report goes: ZCR_UPLOAD_URL in the environment, else the application's
// own ZCRUploadURL, else the framework's crashReportUploadURI; each through a real upload to the
// collector on loopback, the path on it telling the sources apart.
#include <gtest/gtest.h>

#include "tests/support/DeliveryScenario.h"

using namespace zcrtest;

namespace {

struct Case {
  const char* name;
  const char* environment;  // path on the collector for ZCR_UPLOAD_URL, or null
  const char* host;         // for the application's ZCRUploadURL ("" kept empty), or null
  const char* framework;    // for crashReportUploadURI, or null
  const char* expected;     // the path that received the report; null: nothing was sent
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class UploadAddress : public ::testing::TestWithParam<Case> {};

TEST_P(UploadAddress, TheFirstSourceThatNamesOneWins) {
  const Case& c = GetParam();
  DeliveryScenario d;
  d.startCollector();
  const auto at = [&](const char* path) { return d.multipartAddress() + path; };
  d.setUploadAddress(c.framework ? at(c.framework) : "");
  if (c.host) {
    const std::string value = *c.host ? at(c.host) : "";
    d.s.writeInfo(d.s.defaultInfo(), "<key>ZCRUploadURL</key><string>" + value + "</string>");
  }
  if (c.environment) d.s.setEnv("ZCR_UPLOAD_URL", at(c.environment));

  const pid_t host = d.startHost(false, 1);
  d.crash(host, false);
  d.s.wait(host, 30s);
  ASSERT_TRUE(d.awaitSettled(1, 40s));
  const auto entry = d.entries()[0];
  const auto accepted = d.accepted();
  if (c.expected == nullptr) {
    EXPECT_EQ(entry["state"], "kept") << entry.dump(2);
    EXPECT_EQ(entry["lastResult"], "no upload address");
    EXPECT_TRUE(accepted.empty());
    return;
  }
  EXPECT_EQ(entry["state"], "sent") << entry.dump(2);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].request["path"], std::string("/submit") + c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, UploadAddress,
    ::testing::Values(Case{"FrameworkAlone", nullptr, nullptr, "/framework", "/framework"},
                      Case{"ApplicationBeforeFramework", nullptr, "/app", "/framework", "/app"},
                      Case{"EnvironmentBeforeBoth", "/env", "/app", "/framework", "/env"},
                      Case{"ApplicationTurnsTheFrameworksOff", nullptr, "", "/framework", nullptr}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
