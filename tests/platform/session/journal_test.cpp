// The system journal line: the datagram a stand-in journal socket receives, nothing at all
// without a journal, and, from a host's report, nothing on the host's standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/session/Journal.h"
#include "tests/support/HostRun.h"
#include "tests/support/Scenario.h"

namespace fs = std::filesystem;
using zcrtest::Scenario;
using namespace std::chrono_literals;

namespace {

// A datagram socket standing in for the journal's.
class FakeJournal {
 public:
  FakeJournal() {
    std::string pattern = fs::temp_directory_path().string() + "/zcr-journal-XXXXXX";
    folder_ = mkdtemp(pattern.data());
    path_ = folder_ + "/socket";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    platform::aimSystemJournalAt(path_.c_str());
  }
  ~FakeJournal() {
    platform::aimSystemJournalAt(nullptr);
    close(fd_);
    fs::remove_all(folder_);
  }
  // The next datagram, or nothing within a second.
  std::optional<std::string> receive() {
    pollfd watch{fd_, POLLIN, 0};
    if (poll(&watch, 1, 1000) != 1) return std::nullopt;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }
  const std::string& path() const { return path_; }

 private:
  std::string folder_, path_;
  int fd_ = -1;
};

std::string lengthOf(uint64_t size) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(size >> (8 * i));
  return bytes;
}

}  // namespace

TEST(Journal, OneDatagramInTheJournalsNativeForm) {
  FakeJournal journal;
  const std::string tail = "PRIORITY=6\nSYSLOG_IDENTIFIER=" + std::string(program_invocation_short_name) + "\n";
  struct Case {
    const char* text;
    std::string message;  // the MESSAGE field as sent
  };
  const std::string many(5000, 'x');
  const Case cases[] = {
      {"kill", "MESSAGE=Pub proc name kill\n"},
      {"", "MESSAGE=Pub proc name \n"},
      // A line feed in the value needs the binary form: name, length, bytes.
      {"two\nlines", "MESSAGE\n" + lengthOf(23) + "Pub proc name two\nlines\n"},
      {many.c_str(), "MESSAGE=Pub proc name " + std::string(3072 - 14, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::logToSystemJournal("Pub proc name ", c.text);
    EXPECT_EQ(journal.receive(), c.message + tail);
  }
}

TEST(Journal, NothingAnywhereWithoutAJournal) {
  std::optional<FakeJournal> journal(std::in_place);
  const std::string path = journal->path();
  journal.reset();
  platform::aimSystemJournalAt(path.c_str());  // no socket there any more

  // Standard error goes to a file for the call.
  const std::string captured = fs::temp_directory_path().string() + "/zcr-journal-stderr-" +
                               std::to_string(getpid());
  const int file = open(captured.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  platform::logToSystemJournal("Pub proc name ", "kill");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  EXPECT_EQ(Scenario::read(captured), "");
  fs::remove(captured);
  platform::aimSystemJournalAt(nullptr);
}

// The line of a report with a pre-handler set stays out of the host's own output.
TEST(Journal, AHostsReportLeavesItsStandardErrorAlone) {
  Scenario s("signal_host");
  zcrtest::setPreferenceServer(s, "http://127.0.0.1:9");
  const pid_t pid = s.start({"init", "enable:1:2", "pre", "ready", "pause"});
  ASSERT_TRUE(Scenario::waitUntil([&] { return Scenario::exists(s.work() + "/ready"); }, 20s));
  ASSERT_TRUE(s.signal(pid, SIGTERM));
  const auto outcome = s.wait(pid);
  EXPECT_EQ(outcome.signal, SIGTERM);
  EXPECT_NE(outcome.out.find("pre-handler:15:SIGTERM:"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err.find("Pub proc name"), std::string::npos) << outcome.err;
}
