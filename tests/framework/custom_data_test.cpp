// The custom-data file, byte for byte, called in this process with a fresh $HOME.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ZeltoCrashReporterFramework/ClientState.h"
#include "ZeltoCrashReporterFramework/CustomData.h"
#include "ZeltoCrashReporterFramework/Exports.h"
#include "platform/storage/Files.h"
#include "platform/storage/Plist.h"
#include "tests/support/EarlyHome.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// The daemon-running test only asks whether a task is recorded; this stands for one.
int fakeTask;

// Each test starts with no data file, no preference list and a recorded daemon task. Tests preset
// the file's bytes, call the exported function through add, then compare both the new log lines
// and the bytes on disk.
class CustomData : public ::testing::Test {
 protected:
  void SetUp() override {
    UserLibrary = "~/Library";
    // Built on an empty shared_ptr, this pointer is non-null but owns nothing, so resetting it
    // never tries to delete fakeTask. It must only be tested for null: it points to an int, not to
    // a Task.
    daemonTask = std::shared_ptr<platform::Task>(std::shared_ptr<void>(),
                                                 reinterpret_cast<platform::Task*>(&fakeTask));
    file = zcrtest::earlyHome() + "/Library/Logs/Zelto/data_" + std::to_string(getpid()) + ".txt";
    fs::remove(file);
    fs::remove_all(zcrtest::earlyHome() + "/Library/Preferences");
  }
  void TearDown() override { daemonTask.reset(); }

  // The marker keeps a file that cannot be read apart from one that is empty.
  std::string contents() { return platform::readFile(file).value_or("<missing>"); }
  void preset(const std::string& bytes) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // Returns only the messages this call logged, by noting the log's length first.
  Lines add(const std::string& key, const std::string& value) {
    const std::size_t before = zcrtest::clientLogMessages().size();
    zcr::ZeltoCrashReporterAddData(key.c_str(), value.c_str());
    return zcrtest::clientLogSince(before);
  }
  // An accepted call logs these two lines first. With middle empty, the call must log no size
  // line, which is the case when there was no file to append to.
  Lines expectedLog(const Lines& middle) {
    Lines all{"[INFO] Inside ZeltoCrashReporterAddData ", "[INFO] Custom data file path: " + file};
    all.insert(all.end(), middle.begin(), middle.end());
    return all;
  }
  // Takes the length from the lead byte, then checks the continuation bytes: 0xC3 >> 5 is 6, so
  // two bytes. A stray 0xA9 at the start matches no lead pattern and fails, which is how a
  // character cut at the front shows up. Overlong forms are not rejected.
  static bool validUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > s.size()) return false;
      for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
      i += n;
    }
    return true;
  }

  std::string file;
};

TEST_F(CustomData, RecordsAreJoinedByLineFeeds) {
  EXPECT_EQ(add("doc", "a.txt"), expectedLog({}));
  EXPECT_EQ(contents(), "doc: a.txt");
  // The size counts the joining line feed: 1 + 4 + 2 + 4 = 11 bytes.
  EXPECT_EQ(add("mode", "edit"), expectedLog({"[INFO] Custom data Size:  11 bytes"}));
  EXPECT_EQ(contents(), "doc: a.txt\nmode: edit");
  // Null pointers are accepted and recorded as the text "(null)".
  zcr::ZeltoCrashReporterAddData(nullptr, nullptr);
  EXPECT_EQ(contents(), "doc: a.txt\nmode: edit\n(null): (null)");
}

TEST_F(CustomData, RecordsAreCutTo4096Bytes) {
  // New file: cut without a message.
  EXPECT_EQ(add("k", std::string(5000, 'v')), expectedLog({}));
  // "k: " takes 3 of the 4096 bytes, leaving 4093 for the value.
  EXPECT_EQ(contents(), "k: " + std::string(4093, 'v'));

  const std::string exceeds =
      "[INFO] Custom data Size exceeds the limit:  4096 and hence will be trimmed";
  struct Case {
    std::size_t valueLength;
    std::size_t kept;  // value characters that survive after "\nk: "
    Lines log;
  };
  // On an existing file the line feed counts too, so 4096 - 4 = 4092 value characters fit. A
  // record of exactly 4096 bytes is kept whole without the message; 4097 is the first size to be
  // trimmed.
  const Case cases[] = {
      {5000, 4092, {"[INFO] Custom data Size:  5004 bytes", exceeds}},
      {4092, 4092, {"[INFO] Custom data Size:  4096 bytes"}},
      {4093, 4092, {"[INFO] Custom data Size:  4097 bytes", exceeds}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueLength);
    preset("a: b");
    EXPECT_EQ(add("k", std::string(c.valueLength, 'v')), expectedLog(c.log));
    EXPECT_EQ(contents(), "a: b\nk: " + std::string(c.kept, 'v'));
  }
}

TEST_F(CustomData, FileIsCutToItsLast4096BytesAt8192) {
  const std::string trimmed =
      "[INFO] Custom data File Size exceeds the limit and hence will be trimmed to 4096";
  // The record "\nk: " + 4 characters is 8 bytes.
  preset(std::string(8183, 'x'));
  // 8183 + 8 = 8191 bytes, one short of the limit, so nothing is cut.
  EXPECT_EQ(add("k", "1234"), expectedLog({"[INFO] Custom data Size:  8 bytes"}));
  EXPECT_EQ(contents().size(), 8191u);

  preset(std::string(8184, 'x'));
  // 8184 + 8 = 8192 reaches the limit. The last 4096 bytes are 4088 old ones and the 8 of the new
  // record.
  EXPECT_EQ(add("k", "1234"), expectedLog({"[INFO] Custom data Size:  8 bytes", trimmed}));
  EXPECT_EQ(contents(), std::string(4088, 'x') + "\nk: 1234");

  // Growing record by record: after the write that passes 8191 bytes, exactly the last 4096.
  fs::remove(file);
  std::string expected;
  // Records take 96 bytes, then 97 with the line feed, then 98 from i = 10, so the total first
  // passes the limit at i = 83 with 8221 bytes. The bound of 100 leaves room for that; without
  // reaching it the loop would check nothing.
  for (int i = 0; i < 100; ++i) {
    const std::string value = std::to_string(i) + std::string(90, 'r');
    zcr::ZeltoCrashReporterAddData("key", value.c_str());
    expected += (expected.empty() ? "" : "\n") + std::string("key: ") + value;
    if (expected.size() >= 8192) {
      expected = expected.substr(expected.size() - 4096);
      EXPECT_EQ(contents(), expected);
      break;
    }
  }
}

TEST_F(CustomData, CutsNeverSplitACharacter) {
  const std::string e = "\xc3\xa9";  // two bytes
  std::string many;
  for (int i = 0; i < 3000; ++i) many += e;
  zcr::ZeltoCrashReporterAddData("k", many.c_str());  // byte 4096 is inside a character
  // After "k: " 4093 bytes remain, an odd number, so 2046 whole characters fit: 3 + 4092 = 4095.
  EXPECT_EQ(contents().size(), 4095u);
  EXPECT_TRUE(validUtf8(contents()));

  std::string old = "x";
  for (int i = 0; i < 4100; ++i) old += e;
  preset(old);  // 8201 bytes; with "\na: b" the cut point 4096 from the end is inside one
  zcr::ZeltoCrashReporterAddData("a", "b");
  // The total is 8206 bytes, so the cut falls at offset 4110. Characters start at odd offsets, so
  // it moves forward to 4111 and leaves 4095.
  EXPECT_EQ(contents().size(), 4095u);
  EXPECT_TRUE(validUtf8(contents()));
  EXPECT_EQ(contents().substr(contents().size() - 5), "\na: b");
}

TEST_F(CustomData, RefusedWhenNeverSendOrNoDaemon) {
  const std::string prefs = zcrtest::earlyHome() + "/Library/Preferences/com.zelto.crashreporter.plist";
  fs::create_directories(fs::path(prefs).parent_path());
  const Lines refused{"[INFO] Inside ZeltoCrashReporterAddData ",
                      "[INFO] Exiting ZeltoCrashReporterAddData as CR is disabled"};
  using platform::plist::Value;
  // The setting refuses data whether stored as a number or as a string.
  for (const Value& v : {Value(2), Value("2")}) {
    std::ofstream(prefs) << platform::plist::toXml(Value(platform::plist::Dictionary{{"always_never_send", v}}));
    EXPECT_EQ(add("doc", "a.txt"), refused);
    EXPECT_FALSE(fs::exists(file));
  }
  std::ofstream(prefs) << platform::plist::toXml(Value(platform::plist::Dictionary{{"always_never_send", Value(1)}}));
  EXPECT_EQ(add("doc", "a.txt"), expectedLog({}));
  // Removed so that the last check shows the refused call made no file. The preference still holds
  // 1, accepted above, so only the missing task can cause that refusal.
  fs::remove(file);

  daemonTask.reset();
  EXPECT_EQ(add("doc", "a.txt"), refused);
  EXPECT_FALSE(fs::exists(file));
}

// Whatever stands at the path and is not a plain file there is neither read nor followed: the
// write replaces it (a root process writes into another user's folder, where that user may
// plant a link to a file only root may read).
TEST_F(CustomData, OnlyAPlainFileAtThePathIsRead) {
  const std::string secret = zcrtest::earlyHome() + "/secret.txt";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"dangling link", [&] { fs::create_symlink(zcrtest::earlyHome() + "/nothing", file); }},
      {"link to a file", [&] { fs::create_symlink(secret, file); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
  };
  fs::create_directories(fs::path(file).parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(secret) << "only root may read this";
    // Removes a link itself, not its target, so the secret survives between cases.
    fs::remove(file);
    // Opening a FIFO for reading normally blocks until a writer comes, so code that read it could
    // hang here.
    c.plant();
    EXPECT_EQ(add("doc", "a.txt"), expectedLog({}));
    // symlink_status does not follow links, so a link left in place would fail.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(contents(), "doc: a.txt");
    EXPECT_EQ(platform::readFile(secret), "only root may read this");
    EXPECT_FALSE(fs::exists(zcrtest::earlyHome() + "/nothing"));
  }
}

// Of a huge file only the bytes that can survive the cut back are read.
TEST_F(CustomData, AHugeFileIsNotReadWhole) {
  fs::create_directories(fs::path(file).parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    // Seeking past the end leaves a hole that reads as zero bytes and takes little disk space.
    out.seekp((1LL << 30) - 4);  // 1 GiB, sparse
    out << "tail";
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(add("k", "v"), expectedLog({"[INFO] Custom data Size:  5 bytes",
                                        "[INFO] Custom data File Size exceeds the limit and hence "
                                        "will be trimmed to 4096"}));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is a peak in KiB on Linux, so this allows 64 MiB of growth, far below the file's 1
  // GiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
  // "tail" and "\nk: v" take 4 + 5 = 9 bytes; the rest are zeros from the hole.
  EXPECT_EQ(contents(), std::string(4096 - 9, '\0') + "tail\nk: v");
}

TEST_F(CustomData, RemoveDeletesOnlyThisProcessFile) {
  const std::string other = fs::path(file).parent_path() / "data_1.txt";
  // Must come before the other file is written, since preset creates the folder.
  preset("doc: a.txt");
  std::ofstream(other) << "keep";
  removeAdditionalDataFile();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(other));
  removeAdditionalDataFile();  // a missing file is fine
  EXPECT_EQ(customDataFilePath(), file);
}

}  // namespace
