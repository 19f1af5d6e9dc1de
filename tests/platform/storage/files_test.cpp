// Folders and atomic writes: their modes whatever the umask, the umask left alone while other
// threads create files, and, for a process running as root, the owner of what it makes in
// another user's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/storage/Files.h"

namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/zcr-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    umask(022);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  static struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  std::string root;
};

// The umask as /proc/self/status shows it, read without changing it.
unsigned umaskNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no Umask line";
  return 0;
}

}  // namespace

TEST_F(Files, NothingMadeIsWritableByOthersWhateverTheUmask) {
  struct Case {
    mode_t umask;
    unsigned folder, file, privateFile;  // modes of a new folder, a plain and a 0600 file
  };
  const Case cases[] = {{0, 0755, 0644, 0600}, {002, 0755, 0644, 0600}, {027, 0750, 0640, 0600},
                        {077, 0700, 0600, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    umask(c.umask);
    const std::string base = root + "/u" + std::to_string(c.umask);
    ASSERT_TRUE(platform::createDirectories(base + "/a/b"));
    ASSERT_TRUE(platform::writeFileAtomically(base + "/a/b/plain", "x"));
    ASSERT_TRUE(platform::writeFileAtomically(base + "/a/b/private", "x", 0600));
    for (const char* folder : {"", "/a", "/a/b"}) {
      EXPECT_EQ(statOf(base + folder).st_mode & 07777, c.folder) << folder;
    }
    EXPECT_EQ(statOf(base + "/a/b/plain").st_mode & 07777, c.file);
    EXPECT_EQ(statOf(base + "/a/b/private").st_mode & 07777, c.privateFile);
    EXPECT_EQ(umaskNow(), c.umask);
  }
}

// Two threads writing atomically while a third watches the umask: it never changes.
TEST_F(Files, AtomicWritesLeaveTheUmaskAlone) {
  umask(022);
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::thread watcher([&] {
    while (!done.load()) changes += umaskNow() != 022 ? 1 : 0;
  });
  std::thread writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = std::thread([&, w] {
      const std::string path = root + "/file" + std::to_string(w);
      for (int i = 0; i < 3000; ++i) ASSERT_TRUE(platform::writeFileAtomically(path, "x"));
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  watcher.join();
  EXPECT_EQ(changes.load(), 0);
  EXPECT_EQ(umaskNow(), 022u);
}

// A link at the target is replaced, not written through; existing folders on the way are
// reached through links as named.
TEST_F(Files, AtomicWriteReplacesALinkAtTheTarget) {
  const std::string target = root + "/elsewhere";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, root + "/file");
  ASSERT_TRUE(platform::writeFileAtomically(root + "/file", "new"));
  EXPECT_FALSE(fs::is_symlink(root + "/file"));
  EXPECT_EQ(platform::readFile(root + "/file"), "new");
  EXPECT_EQ(platform::readFile(target), "kept");

  // An existing folder reached through a link is fine (a home may well be one).
  fs::create_directories(root + "/real");
  fs::create_directory_symlink(root + "/real", root + "/home");
  EXPECT_TRUE(platform::createDirectories(root + "/home/Library/Logs"));
  EXPECT_TRUE(fs::is_directory(root + "/real/Library/Logs"));
  EXPECT_FALSE(platform::createDirectories(root + "/file/below"));
}

TEST_F(Files, RootGivesWhatItMakesInAnotherUsersFolderToThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string home = root + "/home";
  fs::create_directories(home + "/Library");
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((home + "/Library").c_str(), 65534, 65534), 0);

  ASSERT_TRUE(platform::createDirectories(home + "/Library/Logs/Zelto"));
  ASSERT_TRUE(platform::writeFileAtomically(home + "/Library/Logs/Zelto/data.txt", "x"));
  for (const char* made : {"/Library/Logs", "/Library/Logs/Zelto", "/Library/Logs/Zelto/data.txt"}) {
    const struct stat st = statOf(home + made);
    EXPECT_EQ(st.st_uid, 65534u) << made;
    EXPECT_EQ(st.st_gid, 65534u) << made;
  }

  // Below a folder of root's, what root makes stays root's.
  ASSERT_TRUE(platform::createDirectories(root + "/own/a"));
  ASSERT_TRUE(platform::writeFileAtomically(root + "/own/a/file", "x"));
  for (const char* made : {"/own", "/own/a", "/own/a/file"}) EXPECT_EQ(statOf(root + made).st_uid, 0u);
}

// Whole-file reads take regular files only, through links as named: a FIFO there does not
// block, a device does not stream for ever.
TEST_F(Files, WholeReadsTakeOnlyRegularFiles) {
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  std::ofstream(root + "/plain") << "text";
  fs::create_symlink(root + "/plain", root + "/link");
  fs::create_symlink("/dev/zero", root + "/zero");
  EXPECT_EQ(platform::readFile(root + "/plain"), "text");
  EXPECT_EQ(platform::readFile(root + "/link"), "text");
  EXPECT_EQ(platform::readFile(root + "/fifo"), std::nullopt);
  EXPECT_EQ(platform::readFile(root + "/zero"), std::nullopt);
  EXPECT_EQ(platform::readFile(root), std::nullopt);
}
