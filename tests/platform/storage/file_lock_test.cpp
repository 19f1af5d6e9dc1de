// The lock between processes: exclusive, released with its holder, and never taken through
// something planted at its path.
#include "platform/storage/FileLock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/TemporaryFolder.h"

namespace {

TEST(FileLock, HoldsOtherProcessesOutUntilReleased) {
  zcrtest::TemporaryFolder folder("lock");
  const std::string path = folder.path() + "/.lock";
  // Children add to a counter file under the lock, each a read, a pause, a write: without
  // exclusion increments are lost.
  const std::string counter = folder.path() + "/counter";
  std::ofstream(counter) << 0;
  constexpr int kChildren = 6, kRounds = 20;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t child = fork();
    if (child == 0) {
      for (int r = 0; r < kRounds; ++r) {
        platform::FileLock lock(path);
        if (!lock.locked()) _exit(3);
        int value = 0;
        std::ifstream(counter) >> value;
        usleep(200);
        std::ofstream(counter) << value + 1;
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int value = 0;
  std::ifstream(counter) >> value;
  EXPECT_EQ(value, kChildren * kRounds);

  // A held lock refuses a try from another process; released, it is free again.
  {
    platform::FileLock held(path);
    ASSERT_TRUE(held.locked());
    const pid_t child = fork();
    if (child == 0) _exit(platform::FileLock::tryLock(path).locked() ? 1 : 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a second holder got the lock";
  }
  EXPECT_TRUE(platform::FileLock::tryLock(path).locked());
}

// A bounded wait gives up once its bound has passed, and takes a lock released meanwhile.
TEST(FileLock, ABoundedWaitEndsAtItsBoundOrWhenTheLockIsFree) {
  using namespace std::chrono;
  zcrtest::TemporaryFolder folder("lock");
  const std::string path = folder.path() + "/.lock";
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    platform::FileLock lock(path);
    char c = 1;
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto start = steady_clock::now();
  EXPECT_FALSE(platform::FileLock::lockWithin(path, milliseconds(300)).locked());
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));

  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(100));
    (void)!write(release[1], &c, 1);
  });
  start = steady_clock::now();
  EXPECT_TRUE(platform::FileLock::lockWithin(path, seconds(20)).locked());
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  releaser.join();
  int status = 0;
  waitpid(holder, &status, 0);
}

TEST(FileLock, NothingPlantedAtThePathIsUsedOrWaitedOn) {
  zcrtest::TemporaryFolder folder("lock");
  const std::string fifo = folder.path() + "/fifo.lock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(platform::FileLock(fifo).locked());
  const std::string target = folder.path() + "/target";
  const std::string link = folder.path() + "/link.lock";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(platform::FileLock(link).locked());
  struct stat info {};
  EXPECT_NE(lstat(target.c_str(), &info), 0) << "the link was followed";
  EXPECT_FALSE(platform::FileLock(folder.path()).locked());
  EXPECT_FALSE(platform::FileLock(folder.path() + "/missing/x.lock").locked());
}

}  // namespace
