// The consent dialog in a real X server (Xvfb, no window manager), driven with xdotool as a user
// would drive it: the keys reach GTK through the server, focus included.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/crashreporter/XServer.h"
#include "tests/support/Scenario.h"

namespace zcrtest {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Zelto Test Crash";

json baseRequest() {
  return {{"title", kTitle},
          {"message", "Zelto Test quit unexpectedly."},
          {"commentField", true},
          {"emailField", true},
          {"email", "old@example.com"},
          {"details", "Process: Zelto Test [4242]\nException Type: SIGTERM\n"},
          {"offerLogs", true},
          {"scale", 1},
          {"waitSeconds", 60}};
}

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(x.display().empty()) << "Xvfb did not start"; }

  Environment env() const {
    // A settings backend in memory: nothing from the machine's desktop settings reaches the test.
    // A UTF-8 locale in the environment, as a desktop session has.
    return {{"DISPLAY", x.display()},
            {"WAYLAND_DISPLAY", ""},
            {"GSETTINGS_BACKEND", "memory"},
            {"LANG", "C.UTF-8"}};
  }

  // Starts the driver for `request` and waits until the window is on screen; returns what it
  // shows (empty when it never appeared).
  json show(const json& request, const std::vector<std::string>& options = {}) {
    ++shown_;
    const std::string requestPath = s.work() + "/request" + std::to_string(shown_) + ".json";
    describePath_ = s.work() + "/window" + std::to_string(shown_) + ".json";
    Scenario::writeFile(requestPath, request.dump());
    std::vector<std::string> args = {requestPath, "--describe", describePath_};
    args.insert(args.end(), options.begin(), options.end());
    driver_ = s.startProgram(ZCR_DIALOG_DRIVER, args, env());
    return described(describePath_);
  }

  // The description in `path` once it is there (empty when it never came).
  json described(const std::string& path) {
    if (!Scenario::waitUntil([&] { return Scenario::exists(path); }, 20s)) return {};
    window_ = json::parse(*Scenario::read(path));
    return window_;
  }
  const std::string& describePath() const { return describePath_; }

  // xdotool on this server, with the dialog's window focused first when `focus` is set.
  Outcome xdotool(std::vector<std::string> args, bool focus = true) {
    if (focus) {
      args.insert(args.begin(),
                  {"windowfocus", "--sync", std::to_string(window_["xid"].get<unsigned long>())});
    }
    Outcome o = s.runProgram("/usr/bin/xdotool", args, env(), 20s);
    EXPECT_TRUE(o.exited && o.status == 0) << o.err;
    return o;
  }

  // The driver's answers once it ended, one per dialog shown.
  std::vector<json> answers() {
    Outcome o = s.wait(driver_, 30s);
    EXPECT_TRUE(o.exited && o.status == 0) << o.err;
    lastErr_ = o.err;
    std::vector<json> all;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
      json a = json::parse(line, nullptr, false);
      if (a.is_discarded()) ADD_FAILURE() << "no answer in: " << o.out;
      all.push_back(a);
    }
    return all;
  }
  json answer() {
    std::vector<json> all = answers();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? json{} : all.front();
  }

  // The whole screen into the test's output folder.
  void screenshot() {
    fs::create_directories(ZCR_DIALOG_SCREENSHOTS);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + ".png";
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    const std::string path = std::string(ZCR_DIALOG_SCREENSHOTS) + "/" + name;
    Outcome o = s.runProgram("/usr/bin/import", {"-display", x.display(), "-window", "root", path},
                             env(), 30s);
    EXPECT_TRUE(o.exited && o.status == 0) << o.err;
    EXPECT_GT(fs::file_size(path), 1000u) << path;
  }

  XServer x;
  Scenario s;
  json window_;
  std::string lastErr_;

 private:
  int shown_ = 0;
  std::string describePath_;
  pid_t driver_ = -1;
};

TEST_F(DialogTest, ShowsTheRequestAsItIs) {
  json request = baseRequest();
  // Markup and entities stay text; tabs, blank lines and non-ASCII come through unchanged.
  request["message"] = "<b>Zelto & Co</b> quit &amp; unexpectedly — sorry.";
  request["details"] =
      "Process:\tZelto <Test>\n\nThread 0 Crashed:: é ü 日本\n0 libc.so.6 0x7f00\n";
  json w = show(request);
  ASSERT_FALSE(w.empty());
  xdotool({"key", "alt+t"});  // opens Details for the screenshot
  std::this_thread::sleep_for(300ms);
  screenshot();
  EXPECT_EQ(w["title"], kTitle);
  EXPECT_EQ(w["message"], request["message"]);
  EXPECT_EQ(w["details"], request["details"]);
  EXPECT_EQ(w["focus"], "zcr-comment");
  EXPECT_EQ(w["comment"], "");
  EXPECT_EQ(w["email"], "old@example.com");
  EXPECT_EQ(w["zcr-include-logs"]["active"], false);
  EXPECT_EQ(w["zcr-remember"]["label"], "_Remember my choice");
  EXPECT_EQ(w["zcr-remember"]["active"], false);
  EXPECT_EQ(w["zcr-send"], "_Send");
  EXPECT_EQ(w["zcr-dont-send"], "_Don't Send");
  EXPECT_EQ(w.count("iconPixels"), 0u);
  // The server knows the window by the host's dialog name.
  Outcome found =
      xdotool({"search", "--onlyvisible", "--name", std::string("^") + kTitle + "$"}, false);
  EXPECT_NE(found.out.find(std::to_string(w["xid"].get<unsigned long>())), std::string::npos);
  xdotool({"key", "Escape"});
  answer();
}

TEST_F(DialogTest, BlankTitleAndMessageGetOnesThatSayWhatIsAsked) {
  struct Blank {
    const char* title;
    const char* message;
    const char* shownTitle;
    const char* shownMessage;
  };
  const std::vector<Blank> cases = {
      {"Zelto Test", "", "Zelto Test",
       "Zelto Test quit unexpectedly. Send a report of the problem to its developers?"},
      {" ", " \n", "Crash Report",
       "The application quit unexpectedly. Send a report of the problem to its developers?"}};
  for (const auto& c : cases) {
    json request = baseRequest();
    request["title"] = c.title;
    request["message"] = c.message;
    json w = show(request);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w["title"], c.shownTitle);
    EXPECT_EQ(w["message"], c.shownMessage);
    xdotool({"key", "Escape"});
    answer();
  }
}

TEST_F(DialogTest, OptionsLeaveOutTheFieldsTheyDoNotAskFor) {
  json request = baseRequest();
  request["commentField"] = false;
  request["emailField"] = false;
  request["offerLogs"] = false;
  json w = show(request);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.count("comment"), 0u);
  EXPECT_EQ(w.count("email"), 0u);
  EXPECT_EQ(w.count("zcr-include-logs"), 0u);
  xdotool({"key", "alt+s"});
  json a = answer();
  EXPECT_EQ(a["answer"], "send");
  EXPECT_EQ(a["comment"], "");
  // Without the field the host's e-mail is kept as it was set.
  EXPECT_EQ(a["email"], "old@example.com");
  EXPECT_EQ(a["includeLogs"], false);
}

struct KeyCase {
  const char* name;
  std::vector<std::vector<std::string>> steps;  // xdotool runs, each after focusing the window
  bool close = false;                           // then the window is asked to close
  json expected;                                // fields of the answer
};

// Names the case in test output instead of its bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class DialogKeys : public DialogTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(DialogKeys, AnswerFollowsTheKeys) {
  const KeyCase& c = GetParam();
  ASSERT_FALSE(show(baseRequest()).empty());
  for (const auto& step : c.steps) xdotool(step);
  if (c.close) {
    ASSERT_TRUE(x.requestClose(window_["xid"].get<unsigned long>()));
  }
  json a = answer();
  for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(a[key], value) << key;
  // The process keeps its locale (the driver never sets one): GTK left it alone.
  EXPECT_EQ(a["locale"], "C");
  EXPECT_EQ(lastErr_, "") << "GTK wrote to standard error";
}

// xdotool's "type" takes the rest of its command line as text, so each is a run of its own.
const std::vector<std::vector<std::string>> kTypeBoth = {
    {"type", "--delay", "20", "It froze on save"},
    {"key", "Tab"},
    {"type", "--delay", "20", "new@example.com"}};

std::vector<std::vector<std::string>> then(std::vector<std::vector<std::string>> steps,
                                           const std::vector<std::string>& last) {
  steps.push_back(last);
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Xvfb, DialogKeys,
    ::testing::Values(
        // Tab takes the focus from the comment to the e-mail field, whose text it selects, so
        // typing replaces the prefilled address.
        KeyCase{"CommentTabEmailThenAltS",
                then(kTypeBoth, {"key", "alt+s"}),
                false,
                {{"answer", "send"},
                 {"comment", "It froze on save"},
                 {"email", "new@example.com"},
                 {"remember", false},
                 {"includeLogs", false}}},
        KeyCase{"EscapeIsDontSend",
                then(kTypeBoth, {"key", "Escape"}),
                false,
                {{"answer", "dontSend"}, {"remember", false}}},
        KeyCase{"AltDIsDontSend", {{"key", "alt+d"}}, false, {{"answer", "dontSend"}}},
        KeyCase{
            "ClosingIsDontSend", {}, true, {{"answer", "dontSend"}, {"email", "old@example.com"}}},
        KeyCase{"RememberWithSend",
                {{"key", "alt+r"}, {"key", "alt+s"}},
                false,
                {{"answer", "send"}, {"remember", true}}},
        KeyCase{"RememberWithDontSend",
                {{"key", "alt+r"}, {"key", "alt+d"}},
                false,
                {{"answer", "dontSend"}, {"remember", true}}},
        KeyCase{"IncludeLogsTicked",
                {{"key", "alt+l"}, {"key", "alt+s"}},
                false,
                {{"answer", "send"}, {"includeLogs", true}, {"remember", false}}},
        // Text beyond ASCII reaches the fields whatever the process's locale.
        KeyCase{"NonAsciiComment",
                {{"type", "--delay", "20", "planté à Noël"}, {"key", "alt+s"}},
                false,
                {{"answer", "send"}, {"comment", "planté à Noël"}}},
        // Enter in a field sends nothing by itself; a newline stays in the comment.
        KeyCase{"ReturnInCommentIsText",
                {{"type", "--delay", "20", "one"},
                 {"key", "Return"},
                 {"type", "--delay", "20", "two"},
                 {"key", "alt+s"}},
                false,
                {{"answer", "send"}, {"comment", "one\ntwo"}}}),
    [](const ::testing::TestParamInfo<KeyCase>& p) { return std::string(p.param.name); });

// A crash reporter with several reports asks for each in turn in one process.
TEST_F(DialogTest, ShowsAgainInTheSameProcess) {
  json request = baseRequest();
  request["scale"] = 2;
  ASSERT_FALSE(show(request, {"--repeat", "2"}).empty());
  xdotool({"type", "--delay", "20", "first"});
  xdotool({"key", "alt+s"});
  json second = described(describePath() + ".2");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second["comment"], "");
  EXPECT_EQ(second["focus"], "zcr-comment");
  EXPECT_EQ(second["scale"], 2);
  xdotool({"key", "Escape"});
  std::vector<json> all = answers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["answer"], "send");
  EXPECT_EQ(all[0]["comment"], "first");
  EXPECT_EQ(all[1]["answer"], "dontSend");
  EXPECT_EQ(all[1]["comment"], "");
}

TEST_F(DialogTest, WaitEndsWithoutAnAnswer) {
  json request = baseRequest();
  request["waitSeconds"] = 1;
  ASSERT_FALSE(show(request).empty());
  const auto shownAt = std::chrono::steady_clock::now();
  // Typing is not answering.
  xdotool({"type", "--delay", "20", "half a comm"});
  json a = answer();
  const auto waited = std::chrono::steady_clock::now() - shownAt;
  EXPECT_EQ(a["answer"], "noAnswer");
  EXPECT_LT(waited, 10s);
}

TEST_F(DialogTest, ScaleTwoDoublesTheWindow) {
  json one = show(baseRequest());
  ASSERT_FALSE(one.empty());
  xdotool({"key", "Escape"});
  answer();
  json request = baseRequest();
  request["scale"] = 2;
  json two = show(request);
  ASSERT_FALSE(two.empty());
  screenshot();
  EXPECT_EQ(one["scale"], 1);
  EXPECT_EQ(two["scale"], 2);
  // The same layout in logical units, twice the pixels on the server.
  EXPECT_EQ(two["width"], one["width"]);
  Outcome geometry = xdotool(
      {"getwindowgeometry", "--shell", std::to_string(two["xid"].get<unsigned long>())}, false);
  const auto at = geometry.out.find("WIDTH=");
  ASSERT_NE(at, std::string::npos) << geometry.out;
  EXPECT_EQ(std::stoi(geometry.out.substr(at + 6)), 2 * one["width"].get<int>());
  xdotool({"key", "alt+s"});
  EXPECT_EQ(answer()["answer"], "send");
}

TEST_F(DialogTest, OutOfRangeScaleAndWaitFallBack) {
  json request = baseRequest();
  request["scale"] = 7;
  request["waitSeconds"] = 0;
  json w = show(request);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w["scale"], 1);
  // A wait of 0 is the default wait, not an immediate end: the window still takes an answer.
  std::this_thread::sleep_for(1500ms);
  xdotool({"key", "alt+d"});
  EXPECT_EQ(answer()["answer"], "dontSend");
}

TEST_F(DialogTest, IconIsShownAtTheScaledSize) {
  const std::string icon = s.work() + "/icon.png";
  Outcome made = s.runProgram("/usr/bin/convert", {"-size", "96x48", "xc:red", icon}, {}, 30s);
  ASSERT_TRUE(made.exited && made.status == 0) << made.err;
  json request = baseRequest();
  request["iconPath"] = icon;
  request["scale"] = 2;
  json w = show(request);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w["iconPixels"], 96);  // 48 points at scale 2, proportions kept
  EXPECT_EQ(w["windowIcon"], true);
  xdotool({"key", "Escape"});
  answer();
}

TEST_F(DialogTest, IconThatIsNoImageFileIsLeftOut) {
  // A FIFO would block a plain open for ever; text and a folder are no images.
  const std::string fifo = s.work() + "/icon.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = s.work() + "/icon.txt";
  Scenario::writeFile(text, "not an image");
  for (const std::string& path : {fifo, text, s.work(), s.work() + "/missing.png"}) {
    json request = baseRequest();
    request["iconPath"] = path;
    json w = show(request);
    ASSERT_FALSE(w.empty()) << path;
    EXPECT_EQ(w.count("iconPixels"), 0u) << path;
    EXPECT_EQ(w["windowIcon"], false) << path;
    xdotool({"key", "Escape"});
    json a = answer();
    EXPECT_EQ(a["answer"], "dontSend");
    EXPECT_EQ(lastErr_, "") << path;
  }
}

// Without a display nothing is shown and nothing is printed: the crash reporter's standard
// error is the daemon's.
TEST(DialogWithoutDisplay, AnswersNoDisplayQuietly) {
  Scenario s;
  const std::string requestPath = s.work() + "/request.json";
  Scenario::writeFile(requestPath, baseRequest().dump());
  const std::vector<Environment> environments = {
      {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
      {{"DISPLAY", ":4093"}, {"WAYLAND_DISPLAY", ""}},  // nobody listens there
      {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-none"}}};
  for (const auto& e : environments) {
    Outcome o = s.runProgram(ZCR_DIALOG_DRIVER, {requestPath}, e, 30s);
    ASSERT_TRUE(o.exited && o.status == 0) << o.err;
    EXPECT_EQ(json::parse(o.out)["answer"], "noDisplay") << e.begin()->second;
    EXPECT_EQ(o.err, "") << e.begin()->second;
  }
}

}  // namespace
}  // namespace zcrtest
