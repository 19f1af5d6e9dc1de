// The consent dialog in a real X server (Xvfb, with or without a window manager), driven with
// xdotool as a user would drive it: the keys reach GTK through the server, focus included.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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

constexpr const char* kTitle = "Zelto Test";
constexpr int64_t kNow = 1798965600;  // 2027-01-03 08:40:00 UTC

json baseRequest() {
  return {
      {"appName", "zelto-test"},
      {"title", kTitle},
      {"message", "Your open documents were saved for the next start."},
      {"commentField", true},
      {"emailField", true},
      {"email", "old@example.com"},
      {"destination", "crash.example.com"},
      {"fields", "prod: Zelto Test\nver: 2.1\n"},
      {"details", "Process: Zelto Test [4242]\nException Type: SIGTERM\n"},
      {"parts",
       {{{"kind", "report"}, {"filename", "Zelto Test_2027-01-03-084000.crash"}, {"bytes", 48213}},
        {{"kind", "minidump"},
         {"filename", "Zelto Test_2027-01-03-084000.dmp"},
         {"bytes", 1203456}},
        {{"kind", "log"}, {"filename", "CRLog-CRClient-4242.txt"}, {"bytes", 20480}}}},
      {"now", kNow},
      {"localeFolder", ZCR_DIALOG_LOCALE},
      {"scale", 1},
      {"waitSeconds", 60}};
}

// The fields and the report as Details shows them, for a comment and e-mail typed so far.
std::string detailsFor(const json& request, const std::string& comment, const std::string& email) {
  return request["fields"].get<std::string>() + "email: " + email + "\ncomments: " + comment +
         "\n\n" + request["details"].get<std::string>();
}

class DialogTest : public ::testing::Test {
 protected:
  explicit DialogTest(const std::string& screen = "1280x1024x24", bool windowManager = false)
      : x(screen, windowManager) {}
  void SetUp() override { ASSERT_FALSE(x.display().empty()) << "Xvfb did not start"; }

  Environment env() const {
    // A settings backend in memory: nothing from the machine's desktop settings reaches the test.
    // A UTF-8 locale in the environment, as a desktop session has, and one time zone.
    Environment e = {{"DISPLAY", x.display()},
                     {"WAYLAND_DISPLAY", ""},
                     {"GSETTINGS_BACKEND", "memory"},
                     {"LANG", "C.UTF-8"},
                     {"LANGUAGE", ""},
                     {"GDK_SCALE", ""},
                     {"TZ", "UTC"},
                     {"XDG_DATA_HOME", s.work() + "/share"}};
    for (const auto& [name, value] : extraEnv) e[name] = value;
    return e;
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

  // The window as it is now, once `ready` holds for it (what keys changed is drawn by then).
  json describedNow(const std::function<bool(const json&)>& ready) {
    const std::string path = describePath_ + ".now";
    json now;
    Scenario::waitUntil(
        [&] {
          std::remove(path.c_str());
          s.signal(driver_, SIGUSR1);
          if (!Scenario::waitUntil([&] { return Scenario::exists(path); }, 5s)) return false;
          now = json::parse(*Scenario::read(path), nullptr, false);
          return !now.is_discarded() && ready(now);
        },
        10s);
    return now;
  }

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

  // The window's place and size on the server, in device pixels: "X", "Y", "WIDTH", "HEIGHT".
  std::map<std::string, int> geometry() {
    Outcome o = xdotool(
        {"getwindowgeometry", "--shell", std::to_string(window_["xid"].get<unsigned long>())},
        false);
    std::map<std::string, int> g;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (equals != std::string::npos)
        g[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
    }
    return g;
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

  // The whole screen into the test's output folder, named by the test and `suffix`.
  void screenshot(const std::string& suffix = "") {
    fs::create_directories(ZCR_DIALOG_SCREENSHOTS);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name() +
                       (suffix.empty() ? "" : "." + suffix) + ".png";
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
  Environment extraEnv;
  json window_;
  std::string lastErr_;

 private:
  int shown_ = 0;
  std::string describePath_;
  pid_t driver_ = -1;
};

std::string accessibleName(const json& w, const std::string& widget) {
  for (const auto& control : w["accessible"]) {
    if (control["widget"] == widget) return control["name"];
  }
  return "(no " + widget + ")";
}

// Every control a user reaches has a name a screen reader can say.
void expectAccessibleNames(const json& w) {
  ASSERT_FALSE(w["accessible"].empty());
  for (const auto& control : w["accessible"]) {
    EXPECT_NE(control["name"], "") << control.dump();
  }
}

TEST_F(DialogTest, ShowsTheRequestAsItIs) {
  json request = baseRequest();
  // Markup and entities stay text; tabs, blank lines and non-ASCII come through unchanged.
  request["message"] = "<b>Zelto & Co</b> quit &amp; unexpectedly — sorry.";
  request["details"] =
      "Process:\tZelto <Test>\n\nThread 0 Crashed:: é ü 日本\n0 libc.so.6 0x7f00\n";
  json w = show(request);
  ASSERT_FALSE(w.empty());
  xdotool({"key", "alt+t"});  // opens Details for the screenshot
  describedNow([](const json& now) { return now["expanded"] == true; });
  screenshot();
  EXPECT_EQ(w["title"], kTitle);
  EXPECT_EQ(w["zcr-headline"], "Zelto Test quit unexpectedly");
  EXPECT_EQ(w["message"], request["message"]);
  EXPECT_EQ(w["zcr-destination"], "The report goes to crash.example.com.");
  EXPECT_EQ(w.count("zcr-time"), 0u) << "no crash time given";
  EXPECT_EQ(w["details"], detailsFor(request, "", "old@example.com"));
  EXPECT_EQ(w["focus"], "zcr-comment");
  EXPECT_EQ(w["comment"], "");
  EXPECT_EQ(w["email"], "old@example.com");
  EXPECT_EQ(w["zcr-include-logs"]["active"], false);
  EXPECT_EQ(w["zcr-remember"]["label"], "_Remember my choice");
  EXPECT_EQ(w["zcr-remember"]["active"], false);
  EXPECT_EQ(w["zcr-send"], "_Send");
  EXPECT_EQ(w["zcr-dont-send"], "_Don't Send");
  EXPECT_EQ(w["default"], true);
  EXPECT_EQ(w["sendSuggested"], true);
  // Without an icon of its own the window shows the theme's icon for applications.
  EXPECT_EQ(w["iconPixels"], 48);
  // The window's class names the application; the server knows it by the host's dialog name.
  EXPECT_EQ(w["class"], json::array({"zelto-test", "Zelto Test"}));
  Outcome found =
      xdotool({"search", "--onlyvisible", "--name", std::string("^") + kTitle + "$"}, false);
  EXPECT_NE(found.out.find(std::to_string(w["xid"].get<unsigned long>())), std::string::npos);
  expectAccessibleNames(w);
  xdotool({"key", "Escape"});
  answer();
}

TEST_F(DialogTest, BlankNamesAndMessageGetOnesThatSayWhatIsAsked) {
  struct Blank {
    const char* appName;
    const char* bundleIdentifier;
    const char* title;
    const char* message;
    const char* shownTitle;
    const char* headline;
    json windowClass;
  };
  const char* asked = "Send a report of the problem to its developers?";
  const std::vector<Blank> cases = {
      // The executable's name where the host names no dialog.
      {"zelto-test",
       "com.zelto.test",
       "",
       "",
       "zelto-test",
       "zelto-test quit unexpectedly",
       {"com.zelto.test", "zelto-test"}},
      {"",
       "",
       "Zelto Dialog Name",
       "",
       "Zelto Dialog Name",
       "Zelto Dialog Name quit unexpectedly",
       {"Zelto Dialog Name", "Zelto Dialog Name"}},
      // No name at all: the window still says what it asks.
      {" ", "", " ", " \n", "Crash Report", "The application quit unexpectedly", nullptr}};
  for (const auto& c : cases) {
    json request = baseRequest();
    request["appName"] = c.appName;
    request["bundleIdentifier"] = c.bundleIdentifier;
    request["title"] = c.title;
    request["message"] = c.message;
    json w = show(request);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w["title"], c.shownTitle);
    EXPECT_EQ(w["zcr-headline"], c.headline);
    EXPECT_EQ(w["message"], asked);
    if (!c.windowClass.is_null()) {
      EXPECT_EQ(w["class"], c.windowClass) << c.shownTitle;
    }
    xdotool({"key", "Escape"});
    answer();
  }
}

TEST_F(DialogTest, OptionsLeaveOutTheFieldsTheyDoNotAskFor) {
  json request = baseRequest();
  request["commentField"] = false;
  request["emailField"] = false;
  request["parts"].erase(2);  // no logs
  json w = show(request);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.count("comment"), 0u);
  EXPECT_EQ(w.count("email"), 0u);
  EXPECT_EQ(w.count("zcr-include-logs"), 0u) << "logs offered where there are none";
  xdotool({"key", "alt+s"});
  json a = answer();
  EXPECT_EQ(a["answer"], "send");
  EXPECT_EQ(a["comment"], "");
  // Without the field the host's e-mail is kept as it was set.
  EXPECT_EQ(a["email"], "old@example.com");
  EXPECT_EQ(a["includeLogs"], false);
}

// Details lists every file with its size as the server receives it, the logs only once they are
// ticked, and the fields with what is typed, as it is typed.
TEST_F(DialogTest, DetailsListEveryFileWithItsSizeAndTheCommentAsTyped) {
  json request = baseRequest();
  json w = show(request);
  ASSERT_FALSE(w.empty());
  const json report = {"Report (the text below)", "Zelto Test_2027-01-03-084000.crash",
                       "48.2\u00a0kB (48213 bytes)"};
  const json minidump = {"Memory dump", "Zelto Test_2027-01-03-084000.dmp",
                         "1.2\u00a0MB (1203456 bytes)"};
  const json log = {"Diagnostic log", "CRLog-CRClient-4242.txt", "20.5\u00a0kB (20480 bytes)"};
  ASSERT_EQ(w["parts"].size(), 3u) << w["parts"].dump();
  EXPECT_EQ(w["parts"][0], report);
  EXPECT_EQ(w["parts"][1], minidump);
  // What the minidump holds, the stacks' memory first.
  EXPECT_NE(w["parts"][2][0].get<std::string>().find("stack memory"), std::string::npos);
  EXPECT_EQ(w["zcr-include-logs"]["label"], "Include diagnostic _logs (20.5\u00a0kB)");

  xdotool({"type", "--delay", "20", "It froze"});
  xdotool({"key", "Tab"});
  xdotool({"type", "--delay", "20", "new@example.com"});
  xdotool({"key", "alt+l"});
  json now = describedNow([](const json& d) {
    return d["email"] == "new@example.com" && d["zcr-include-logs"]["active"] == true;
  });
  EXPECT_EQ(now["details"], detailsFor(request, "It froze", "new@example.com"));
  ASSERT_EQ(now["parts"].size(), 4u) << now["parts"].dump();
  EXPECT_EQ(now["parts"][3], log);
  xdotool({"key", "alt+l"});  // untick: the log's row goes again
  now = describedNow([](const json& d) { return d["zcr-include-logs"]["active"] == false; });
  EXPECT_EQ(now["parts"].size(), 3u) << now["parts"].dump();
  xdotool({"key", "alt+s"});
  json a = answer();
  EXPECT_EQ(a["comment"], "It froze");
  EXPECT_EQ(a["includeLogs"], false);
}

TEST_F(DialogTest, TheCrashIsDatedWhenItWasNotJustNow) {
  struct Case {
    int64_t age;
    const char* shown;  // nullptr: no date
  };
  for (const Case& c : {Case{0, nullptr}, Case{-10, nullptr}, Case{240, nullptr},
                        Case{26 * 3600, "It happened on 2027-01-02 06:40."},
                        Case{-3600, "It happened on 2027-01-03 09:40."}}) {
    json request = baseRequest();
    request["crashTime"] = kNow - c.age;
    json w = show(request);
    ASSERT_FALSE(w.empty());
    if (c.shown == nullptr) {
      EXPECT_EQ(w.count("zcr-time"), 0u) << c.age;
    } else {
      EXPECT_EQ(w["zcr-time"], c.shown) << c.age;
    }
    xdotool({"key", "Escape"});
    answer();
  }
}

// LANGUAGE chooses the texts as it does for any desktop program; the sizes keep the C locale's
// digits, and the process its C locale.
TEST_F(DialogTest, TextsFollowTheEnvironmentsLanguage) {
  struct Language {
    const char* language;
    const char* headline;
    const char* send;
    const char* commentName;
    const char* reportSize;
  };
  const std::vector<Language> cases = {
      {"de", "Zelto Test wurde unerwartet beendet", "_Senden", "Kommentar",
       "48.2\u00a0KB (48213 Bytes)"},
      {"fr", "Zelto Test a quitté inopinément", "_Envoyer", "Commentaire", nullptr},
      {"es", "Zelto Test se cerró inesperadamente", "_Enviar", "Comentario", nullptr},
      {"ja", "Zelto Test が予期せず終了しました", "送信(_S)", "コメント(C)", nullptr},
      // A language without a catalogue keeps the original texts.
      {"nl", "Zelto Test quit unexpectedly", "_Send", "Comment", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    extraEnv = {{"LANGUAGE", c.language}};
    json request = baseRequest();
    request["crashTime"] = kNow - 86400;
    json w = show(request);
    ASSERT_FALSE(w.empty());
    xdotool({"key", "alt+t"});  // the same mnemonic in every language
    EXPECT_EQ(describedNow([](const json& now) { return now["expanded"] == true; })["expanded"],
              true);
    screenshot(c.language);
    EXPECT_EQ(w["zcr-headline"], c.headline);
    EXPECT_EQ(w["zcr-send"], c.send);
    EXPECT_EQ(accessibleName(w, "zcr-comment"), c.commentName);
    if (c.reportSize != nullptr) {
      EXPECT_EQ(w["parts"][0][2], c.reportSize);
    }
    // The host's own message is never translated.
    EXPECT_EQ(w["message"], request["message"]);
    expectAccessibleNames(w);
    xdotool({"key", "Escape"});
    EXPECT_EQ(answer()["locale"], "C");
  }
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

// The larger of the host's scale and the desktop's (GDK_SCALE) wins: the same layout in logical
// units, that many times the pixels on the server.
TEST_F(DialogTest, TheLargerScaleMultipliesTheWindow) {
  json one = show(baseRequest());
  ASSERT_FALSE(one.empty());
  xdotool({"key", "Escape"});
  answer();
  struct Case {
    int host;
    const char* desktop;
    int shown;
  };
  for (const Case& c : {Case{2, "", 2}, Case{1, "2", 2}, Case{2, "1", 2}, Case{1, "3", 3}}) {
    SCOPED_TRACE(std::to_string(c.host) + " GDK_SCALE=" + c.desktop);
    extraEnv = {{"GDK_SCALE", c.desktop}};
    json request = baseRequest();
    request["scale"] = c.host;
    json w = show(request);
    ASSERT_FALSE(w.empty());
    if (c.host == 1 && c.shown == 2) screenshot("GDK_SCALE=2");
    EXPECT_EQ(w["scale"], c.shown);
    EXPECT_EQ(w["width"], one["width"]);
    EXPECT_EQ(w["height"], one["height"]);
    EXPECT_EQ(geometry()["WIDTH"], c.shown * one["width"].get<int>());
    EXPECT_EQ(w["iconPixels"], 48 * c.shown);
    xdotool({"key", "alt+s"});
    EXPECT_EQ(answer()["answer"], "send");
  }
}

// At scales 1 and 2, alone on the server and under a window manager: the window is laid out
// whole, and opening Details keeps it on the screen with the report scrolled inside.
struct Look {
  const char* name;
  int scale;
  bool windowManager;
  const char* screen;
  int width, height;
};
void PrintTo(const Look& l, std::ostream* os) { *os << l.name; }

class DialogLook : public DialogTest, public ::testing::WithParamInterface<Look> {
 protected:
  DialogLook() : DialogTest(GetParam().screen, GetParam().windowManager) {}
};

TEST_P(DialogLook, DetailsStayOnScreen) {
  const Look& l = GetParam();
  ASSERT_EQ(x.managed(), l.windowManager);
  // A long report, as a real one is.
  json request = baseRequest();
  std::string report = request["details"];
  for (int i = 0; i < 400; ++i) {
    report +=
        std::to_string(i) + "   libzelto.so   0x00007f3a2b1c4e2d zelto::Document::save() + 93\n";
  }
  request["details"] = report;
  request["scale"] = l.scale;
  request["crashTime"] = kNow - 3 * 86400;
  const std::string icon = s.work() + "/icon.svg";
  Scenario::writeFile(icon,
                      "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='64'>"
                      "<rect width='64' height='64' rx='12' fill='#3465a4'/>"
                      "<circle cx='32' cy='32' r='14' fill='#ffffff'/></svg>");
  request["iconPath"] = icon;
  json w = show(request);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w["scale"], l.scale);
  screenshot("collapsed");
  // The window with its frame, as the server has it.
  auto inside = [&](const json& d) {
    const auto f = d["frame"].get<std::vector<int>>();
    return f[0] >= 0 && f[1] >= 0 && f[0] + f[2] <= l.width && f[1] + f[3] <= l.height;
  };
  EXPECT_TRUE(inside(w)) << w["frame"].dump();
  xdotool({"key", "alt+t"});
  json open = describedNow([&](const json& now) {
    return now["expanded"] == true && now["height"].get<int>() > w["height"].get<int>() &&
           inside(now);
  });
  screenshot("expanded");
  EXPECT_EQ(open["expanded"], true);
  EXPECT_TRUE(inside(open)) << open["frame"].dump();
  EXPECT_GT(open["height"].get<int>(), w["height"].get<int>());
  EXPECT_EQ(geometry()["WIDTH"], l.scale * open["width"].get<int>());
  EXPECT_EQ(open["details"], detailsFor(request, "", "old@example.com"));
  // Keys still reach the window: a window manager's focus included.
  xdotool({"key", "alt+s"});
  EXPECT_EQ(answer()["answer"], "send");
}

INSTANTIATE_TEST_SUITE_P(
    Xvfb, DialogLook,
    ::testing::Values(Look{"Scale1", 1, false, "1280x1024x24", 1280, 1024},
                      Look{"Scale1WindowManager", 1, true, "1280x1024x24", 1280, 1024},
                      Look{"Scale2", 2, false, "2560x1440x24", 2560, 1440},
                      Look{"Scale2WindowManager", 2, true, "2560x1440x24", 2560, 1440},
                      // A scaled window on a small screen: Details get what is left.
                      Look{"Scale2SmallScreen", 2, false, "1280x1024x24", 1280, 1024}),
    [](const ::testing::TestParamInfo<Look>& p) { return std::string(p.param.name); });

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

class DialogIcon : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // The desktop's icon theme knows the application by its bundle identifier.
    const std::string themed = s.work() + "/share/icons/hicolor/48x48/apps/com.zelto.test.png";
    fs::create_directories(fs::path(themed).parent_path());
    image("48x48", "yellow", themed);
  }
  void image(const std::string& size, const std::string& colour, const std::string& path) {
    Outcome made = s.runProgram("/usr/bin/convert", {"-size", size, "xc:" + colour, path}, {}, 30s);
    ASSERT_TRUE(made.exited && made.status == 0) << made.err;
  }
};

// The host's icon file as the loaders recognise its bytes (an .icns that is really PNG data as
// well), else the theme's by the bundle identifier; 48 points at the window's scale.
TEST_F(DialogIcon, TheApplicationsIconComesFromItsFileOrTheTheme) {
  image("96x48", "red", s.work() + "/icon.png");
  image("64x64", "blue", "png:" + s.work() + "/icon.icns");
  Scenario::writeFile(s.work() + "/icon.svg",
                      "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
                      "<rect width='16' height='16' fill='#00ff00'/></svg>");
  struct Case {
    std::string path;
    const char* colour;
    int pixels;  // the wider side
  };
  for (const Case& c : {Case{s.work() + "/icon.png", "#ff0000", 96},  // proportions kept
                        Case{s.work() + "/icon.icns", "#0000ff", 96},
                        Case{s.work() + "/icon.svg", "#00ff00", 96}, Case{"", "#ffff00", 96}}) {
    json request = baseRequest();
    request["iconPath"] = c.path;
    request["bundleIdentifier"] = "com.zelto.test";
    request["scale"] = 2;
    json w = show(request);
    ASSERT_FALSE(w.empty()) << c.path;
    EXPECT_EQ(w["iconPixels"], c.pixels) << c.path;
    EXPECT_EQ(w["iconColour"], c.colour) << c.path;
    EXPECT_EQ(w["windowIcon"], true) << c.path;
    EXPECT_EQ(accessibleName(w, "zcr-icon"), "Zelto Test icon");
    xdotool({"key", "Escape"});
    answer();
  }
}

TEST_F(DialogIcon, AnIconFileThatIsNoImageGivesWayToTheTheme) {
  // A FIFO would block a plain open for ever; text and a folder are no images.
  const std::string fifo = s.work() + "/icon.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = s.work() + "/icon.txt";
  Scenario::writeFile(text, "not an image");
  for (const std::string& path : {fifo, text, s.work(), s.work() + "/missing.png"}) {
    json request = baseRequest();
    request["iconPath"] = path;
    request["bundleIdentifier"] = "com.zelto.test";
    json w = show(request);
    ASSERT_FALSE(w.empty()) << path;
    EXPECT_EQ(w["iconColour"], "#ffff00") << path;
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
