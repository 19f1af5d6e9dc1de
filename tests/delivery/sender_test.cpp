// The retry rules of one entry against the collector, with the waits scaled down: Retry-After
// within and beyond its cap, growing waits while a run lasts, the bounded number of runs, the
// rate bound across entries, a sent entry never sent again, and the answers that are neither a
// verdict nor a retry (408, 301/308, 413).
#include <gtest/gtest.h>

#include <chrono>

#include "delivery/Queue.h"
#include "delivery/Sender.h"
#include "tests/support/DeliveryScenario.h"

using namespace zcrtest;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kScale = 100;

class Sender : public ::testing::Test {
 protected:
  Sender() {
    d.s.enterInProcess();
    setenv("HOME", d.s.home().c_str(), 1);
    options.timeScale = kScale;
  }
  std::string queueReport() {
    const std::string path =
        d.s.home() + "/Library/Logs/DiagnosticReports/r" + std::to_string(serial++) + ".crash";
    Scenario::writeFile(path, "Process:      demo [1]\nSignal Number:      15\n");
    delivery::NewEntry entry;
    entry.report = path;
    entry.kind = "termination";
    entry.fields = {{"prod", "demo"}};
    const auto queued = delivery::enqueue(entry, delivery::nowSeconds());
    EXPECT_TRUE(queued && queued->added);
    return queued ? queued->path : "";
  }
  Json entryAt(const std::string& path) { return delivery::readEntry(path).value_or(Json()); }
  // A minidump (a header with an empty stream directory) beside the report and a gathered log.
  void addMinidumpAndLog(const std::string& path) {
    const Json entry = entryAt(path);
    const std::string report = entry["report"];
    const std::string dump = report.substr(0, report.rfind('.')) + ".dmp";
    std::string header(32, '\0');
    header.replace(0, 8, std::string("MDMP\x93\xa7\0\0", 8));
    header[12] = 32;
    Scenario::writeFile(dump, header);
    const std::string log =
        d.queue() + "/" + entry["id"].get<std::string>() + ".logs/CRLog-demo-1.txt";
    Scenario::writeFile(log, "a line of the log\n");
    delivery::updateEntry(path, [&](Json& e) {
      e["minidump"] = dump;
      e["logs"] = {log};
      return true;
    });
  }
  // What an upload carried of the report, the log and the minidump, in either protocol.
  static std::string carried(const DeliveryScenario::Upload& upload) {
    std::string parts;
    if (upload.request["protocol"] == "multipart") {
      for (const char* part : {"report", "log", "minidump"}) {
        if (Scenario::exists(upload.folder + "/files/upload_file_" + part)) parts += part[0];
      }
      return parts;
    }
    for (const auto& item : upload.request["items"]) {
      const std::string name = item["header"].value("filename", "");
      if (name.ends_with(".crash")) parts += 'r';
    }
    for (const auto& item : upload.request["items"]) {
      if (item["header"].value("filename", "").rfind("CRLog", 0) == 0) parts += 'l';
    }
    for (const auto& item : upload.request["items"]) {
      if (item["header"].value("attachment_type", "") == "event.minidump") parts += 'm';
    }
    return parts;
  }

  DeliveryScenario d;
  delivery::SendOptions options;
  int serial = 1;
};

TEST_F(Sender, RetryAfterIsWaitedForUpToItsCapAndBeyondItLeftForALaterRun) {
  d.startCollector("503,200", 30);  // 30 s, within the 60 s cap: 0.3 s scaled
  options.uploadAddress = d.multipartAddress();
  const std::string path = queueReport();
  EXPECT_EQ(delivery::sendEntry(path, options), delivery::SendOutcome::kSent);
  const auto uploads = d.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  const auto waited = uploads[1].request["receivedAtMs"].get<int64_t>() -
                      uploads[0].request["receivedAtMs"].get<int64_t>();
  EXPECT_GE(waited, 30 * 1000 / kScale - 5);
  d.stopCollector();

  d.startCollector("503", 3600);  // an hour: not waited for within the run
  const std::string later = queueReport();
  const int64_t before = delivery::nowSeconds();
  EXPECT_EQ(delivery::sendEntry(later, options), delivery::SendOutcome::kPending);
  const Json entry = entryAt(later);
  EXPECT_EQ(entry["state"], "pending");
  EXPECT_EQ(entry["attempts"], 1);
  EXPECT_GE(entry["nextAttempt"].get<int64_t>(), before + static_cast<int64_t>(3600 / kScale));
  EXPECT_EQ(d.uploads().size(), 3u);
}

TEST_F(Sender, RefusedConnectionsAreTriedWithGrowingWaitsThenForABoundedNumberOfRuns) {
  const int port = d.reservePort();
  options.uploadAddress = "http://127.0.0.1:" + std::to_string(port) + "/submit";
  const std::string path = queueReport();
  int64_t lastNext = 0;
  for (int run = 1; run <= delivery::kMaxAttempts; ++run) {
    const auto started = Clock::now();
    const auto outcome = delivery::sendEntry(path, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // One run lasts about two minutes, scaled.
    EXPECT_GT(seconds, 0.5 * 120 / kScale) << run;
    EXPECT_LT(seconds, 2.0 * 120 / kScale + 1) << run;
    const Json entry = entryAt(path);
    EXPECT_EQ(entry["attempts"], run);
    if (run < delivery::kMaxAttempts) {
      EXPECT_EQ(outcome, delivery::SendOutcome::kPending);
      const int64_t next = entry["nextAttempt"].get<int64_t>();
      EXPECT_GE(next, lastNext) << "the delay between runs shrank";
      lastNext = next;
      // Make it due for the next round.
      delivery::updateEntry(path, [](Json& e) {
        e["nextAttempt"] = 0;
        return true;
      });
    } else {
      EXPECT_EQ(outcome, delivery::SendOutcome::kFailed);
      EXPECT_EQ(entry["state"], "failed");
    }
  }
}

TEST_F(Sender, AtMostAFewUploadsStartInAMinuteAndTheRestWait) {
  d.startCollector();
  options.uploadAddress = d.multipartAddress();
  options.perMinute = 4;
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) paths.push_back(queueReport());
  // The bound counts starts; the collector sees arrivals, which come later than a start by
  // the connection's set-up (the first one also loads the HTTP library). So the fifth
  // arrival is measured from before the first start.
  const int64_t beforeFirstStart = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
  for (const auto& path : paths) {
    EXPECT_EQ(delivery::sendEntry(path, options), delivery::SendOutcome::kSent);
  }
  const auto uploads = d.uploads();
  ASSERT_EQ(uploads.size(), 6u);
  // The fifth starts only once the first has left the minute (scaled), none is dropped.
  const auto gap = uploads[4].request["receivedAtMs"].get<int64_t>() - beforeFirstStart;
  EXPECT_GE(gap, 60 * 1000 / kScale);
  for (const auto& path : paths) EXPECT_EQ(entryAt(path)["state"], "sent");
}

TEST_F(Sender, ASentEntryIsNeverSentAgainAndNoAddressKeepsIt) {
  d.startCollector();
  options.uploadAddress = d.multipartAddress();
  const std::string path = queueReport();
  EXPECT_EQ(delivery::sendEntry(path, options), delivery::SendOutcome::kSent);
  EXPECT_EQ(delivery::sendEntry(path, options), delivery::SendOutcome::kKept);
  EXPECT_EQ(d.uploads().size(), 1u);

  options.uploadAddress = "";
  const std::string unsent = queueReport();
  EXPECT_EQ(delivery::sendEntry(unsent, options), delivery::SendOutcome::kKept);
  EXPECT_EQ(entryAt(unsent)["state"], "kept");
  options.uploadAddress = "file:///etc/passwd";
  const std::string odd = queueReport();
  EXPECT_EQ(delivery::sendEntry(odd, options), delivery::SendOutcome::kKept);
  EXPECT_EQ(d.uploads().size(), 1u);
}

struct AnswerCase {
  const char* name;
  const char* answers;
  const char* location;  // of the 3xx answers
  bool envelope;
  delivery::SendOutcome outcome;
  std::vector<std::string> paths;    // of each upload: "" the first address's
  std::vector<std::string> carried;  // of each upload: r(eport), l(og), m(inidump)
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class Answers : public Sender, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, AreFollowedRetriedOrLightenedAsTheServerMeansThem) {
  const AnswerCase& c = GetParam();
  d.startCollector(c.answers, -1, 0, c.location);
  options.uploadAddress = c.envelope ? d.dsnAddress() : d.multipartAddress();
  const std::string path = queueReport();
  addMinidumpAndLog(path);
  EXPECT_EQ(delivery::sendEntry(path, options), c.outcome) << entryAt(path).dump(2);
  const auto uploads = d.uploads();
  ASSERT_EQ(uploads.size(), c.paths.size()) << entryAt(path).dump(2);
  for (size_t i = 0; i < uploads.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string first = c.envelope ? "/api/42/envelope/" : "/submit";
    EXPECT_EQ(uploads[i].request["path"], c.paths[i].empty() ? first : c.paths[i]);
    EXPECT_EQ(carried(uploads[i]), c.carried[i]);
  }
}

std::vector<AnswerCase> answerCases() {
  using delivery::SendOutcome;
  std::vector<AnswerCase> all;
  auto add = [&](const char* name, const char* answers, const char* location, bool envelope,
                 SendOutcome outcome, std::vector<std::string> paths,
                 std::vector<std::string> carried) {
    all.push_back({name, answers, location, envelope, outcome, paths, carried});
  };
  add("RequestTimeoutIsTriedAgain", "408,200", "", false, SendOutcome::kSent, {"", ""},
      {"rlm", "rlm"});
  add("MovedIsFollowedOnce", "301,200", "/moved", false, SendOutcome::kSent, {"", "/moved"},
      {"rlm", "rlm"});
  add("PermanentRedirectIsFollowedOnce", "308,200", "/api/43/envelope/", true, SendOutcome::kSent,
      {"", "/api/43/envelope/"}, {"rlm", "rlm"});
  add("ARedirectToAnotherSchemeIsNot", "301", "https://127.0.0.1:1/submit", false,
      SendOutcome::kFailed, {""}, {"rlm"});
  add("ASecondRedirectIsNot", "308", "/moved", false, SendOutcome::kFailed, {"", "/moved"},
      {"rlm", "rlm"});
  add("TooLargeLosesTheMinidumpThenTheLogs", "413,413,200", "", false, SendOutcome::kSent,
      {"", "", ""}, {"rlm", "rl", "r"});
  add("TooLargeKeepsTheEnvelopesReport", "413,413,413", "", true, SendOutcome::kFailed,
      {"", "", ""}, {"rlm", "rl", "r"});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Statuses, Answers, ::testing::ValuesIn(answerCases()),
                         [](const auto& each) { return std::string(each.param.name); });

}  // namespace
