// The envelope a crashed host's report becomes, read by Sentry's own published parser
// (@sentry/core's parseEnvelope, installed from npm into the build by a fixture): it parses, its
// event names the crash, and each image's code_id and debug_id are what readelf -n gives for the
// file, its image_size what its program headers span.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "tests/support/DeliveryScenario.h"
#include "tests/support/Shell.h"

using namespace zcrtest;
using Json = nlohmann::json;

namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string readelfBuildId(const std::string& file) {
  const std::string out = shellOutput("readelf -n " + quoted(file) + " 2>/dev/null");
  std::smatch m;
  static const std::regex re(R"(Build ID: ([0-9a-f]+))");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

// The span of the PT_LOAD segments, page aligned, from readelf -lW.
uint64_t readelfLoadExtent(const std::string& file) {
  const std::string out = shellOutput("readelf -lW " + quoted(file) + " 2>/dev/null");
  static const std::regex re(
      R"(LOAD\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x([0-9a-f]+))");
  uint64_t low = UINT64_MAX, high = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) {
    const uint64_t vaddr = std::stoull((*it)[1], nullptr, 16);
    const uint64_t memsz = std::stoull((*it)[2], nullptr, 16);
    low = std::min(low, vaddr);
    high = std::max(high, vaddr + memsz);
  }
  const uint64_t page = 4096;
  return high > low ? (high + page - 1) / page * page - low / page * page : 0;
}

// The first 16 bytes of a build id as a little-endian GUID.
std::string guidOf(std::string hex) {
  hex = (hex + std::string(32, '0')).substr(0, 32);
  auto reversed = [&](size_t at, size_t bytes) {
    std::string out;
    for (size_t i = bytes; i-- > 0;) out += hex.substr(at + 2 * i, 2);
    return out;
  };
  return reversed(0, 4) + "-" + reversed(8, 2) + "-" + reversed(12, 2) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12);
}

class Envelope : public ::testing::TestWithParam<bool> {};  // a fault report, or a termination one

TEST_P(Envelope, SentrysParserReadsItAndTheImagesMatchTheirFiles) {
  const bool fault = GetParam();
  DeliveryScenario d(fault ? "fault_host" : "signal_host");
  d.startCollector();
  d.setUploadAddress(d.dsnAddress());
  const pid_t host = d.startHost(fault, 1);
  d.crash(host, fault);
  d.s.wait(host, 60s);
  ASSERT_TRUE(d.awaitSettled(1));
  const Json entry = d.entries()[0];
  ASSERT_EQ(entry["state"], "sent") << entry.dump(2);
  ASSERT_TRUE(entry["images"].is_string()) << "no image record beside the report";
  const auto uploads = d.accepted();
  ASSERT_EQ(uploads.size(), 1u);

  const std::string check = std::string(ZCR_TEST_SOURCE_DIR) + "/tests/delivery/check_envelope.js";
  const auto parsed = d.s.runProgram(
      "/usr/bin/env", {"node", check, ZCR_SENTRY_NODE_MODULES, uploads[0].folder + "/body"});
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  const Json out = Json::parse(parsed.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << parsed.out;

  std::string id = entry["id"];
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  std::transform(id.begin(), id.end(), id.begin(), ::tolower);
  EXPECT_EQ(out["header"]["event_id"], id);
  // Where Sentry would send it is where it was sent.
  EXPECT_EQ(out["endpoint"].get<std::string>().rfind(
                "http://127.0.0.1:" + std::to_string(d.port()) + "/api/42/envelope/?", 0),
            0u)
      << out["endpoint"];
  EXPECT_EQ(uploads[0].request["path"], "/api/42/envelope/");

  std::set<std::string> types;
  for (const auto& item : out["items"]) types.insert(item["header"]["type"].get<std::string>());
  EXPECT_TRUE(types.count("event") && types.count("attachment"));

  const Json& event = out["event"];
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event["exception"]["values"][0]["type"],
            fault ? "EXC_BAD_ACCESS (SIGSEGV)" : "EXC_CRASH (SIGTERM)");
  EXPECT_EQ(event["tags"]["product"], fault ? "fault_host" : "signal_host");
  int crashed = 0;
  for (const auto& thread : event["threads"]["values"]) crashed += thread.value("crashed", false);
  EXPECT_EQ(crashed, 1);
  const auto& frames = event["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  for (const auto& frame : frames) {
    EXPECT_EQ(frame["instruction_addr"].get<std::string>().rfind("0x", 0), 0u);
  }

  // Every image whose file is here: its ids from readelf, its size from its program headers.
  const auto& images = event["debug_meta"]["images"];
  ASSERT_GT(images.size(), 3u);
  int checked = 0;
  bool sawHost = false;
  for (const auto& image : images) {
    EXPECT_EQ(image["type"], "elf");
    const std::string file = image["code_file"];
    if (file.empty() || file[0] != '/' || !Scenario::exists(file)) continue;
    const std::string buildId = readelfBuildId(file);
    if (buildId.empty()) {
      EXPECT_FALSE(image.contains("code_id")) << file;
      continue;
    }
    EXPECT_EQ(image["code_id"], buildId) << file;
    EXPECT_EQ(image["debug_id"], guidOf(buildId)) << file;
    EXPECT_EQ(image["image_size"], readelfLoadExtent(file)) << file;
    sawHost = sawHost || file == d.s.executable();
    ++checked;
  }
  EXPECT_TRUE(sawHost) << "the host's own image is missing";
  EXPECT_GE(checked, 3);
}

INSTANTIATE_TEST_SUITE_P(BothReports, Envelope, ::testing::Values(false, true),
                         [](const auto& each) { return each.param ? "Fault" : "Termination"; });

}  // namespace
