// The HTTP POST on libcurl against a server on the loopback address: the reply's bound, the
// request as sent, and the addresses that are never tried; made in this process and through the
// bundle's network helper.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/network/Http.h"
#include "tests/support/HostRun.h"
#include "tests/support/HttpServer.h"
#include "tests/support/Scenario.h"

using namespace std::chrono_literals;

namespace {
// A proxy from the environment would take the loopback requests elsewhere.
const bool noProxies = [] {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
  return true;
}();
}  // namespace

TEST(HttpPost, ALongerReplyEndsOneBytePastTheBound) {
  zcrtest::HttpServer server(std::string(100000, 'x'));
  EXPECT_EQ(platform::http::post(server.url(), "[]", {}, std::chrono::seconds(60), 1000),
            std::string(1001, 'x'));
  EXPECT_EQ(platform::http::post(server.url(), "[]", {}, std::chrono::seconds(60), 100000),
            std::string(100000, 'x'));
}

TEST(HttpPost, SendsTheBodyWithItsHeadersAndReturnsTheReplyWhateverTheStatus) {
  zcrtest::HttpServer server(R"([{"a":1}])", 500);
  const std::string body(5000, 'x');  // long enough that curl would otherwise ask to continue
  const auto reply = platform::http::post(server.url() + "/pvb-preferences/mac/intel", body,
                                          {{"Content-Type", "application/json"}});
  EXPECT_EQ(reply, R"([{"a":1}])");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/pvb-preferences/mac/intel");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, body);
}

TEST(HttpPost, NothingWithoutAnExchange) {
  EXPECT_EQ(platform::http::post(zcrtest::HttpServer::unusedUrl(), "[]", {}), std::nullopt);
  // Only http and https: other schemes, and addresses without a scheme, are never tried.
  zcrtest::HttpServer server("[]");
  const std::string hostAndPort = server.url().substr(std::string("http://").size());
  for (const std::string& url :
       std::vector<std::string>{"(null)/pvb-preferences/mac/intel", hostAndPort + "/x",
                                "file:///etc/passwd", "ftp://" + hostAndPort + "/x"}) {
    EXPECT_EQ(platform::http::post(url, "[]", {}), std::nullopt) << url;
  }
  EXPECT_TRUE(server.requests().empty());
}

namespace {

bool curlIsMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libcurl") != std::string::npos) return true;
  }
  return false;
}

std::string descriptorTarget(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("(closed)");
}

}  // namespace

// libcurl and its TLS stack cost a host nothing until the first request: the library does not
// link them, and the first request loads them on its own thread.
TEST(HttpPost, LoadsLibcurlOnlyForTheFirstRequest) {
  const std::string library =
      std::string(ZCR_TEST_FRAMEWORK_DIR) + "/Versions/A/ZeltoCrashReporter";
  const std::string command = "readelf -d '" + library + "' | grep NEEDED";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string needed;
  char chunk[512];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) needed.append(chunk, n);
  pclose(pipe);
  EXPECT_NE(needed.find("libc.so"), std::string::npos) << needed;
  for (const char* lazy : {"libcurl", "libssl", "libcrypto"}) {
    EXPECT_EQ(needed.find(lazy), std::string::npos) << lazy << " in\n" << needed;
  }

  EXPECT_FALSE(curlIsMapped());
  zcrtest::HttpServer server("[]");
  EXPECT_EQ(platform::http::post(server.url(), "[]", {}), "[]");
  EXPECT_TRUE(curlIsMapped());
}

// A host that closed descriptors 0 to 2 finds /dev/null there once a request has run, and never
// the resolver's socket pair: its writes to standard error go nowhere instead of into libcurl.
TEST(HttpPost, AHostWithoutStandardStreamsGetsNullDevicesNotSockets) {
  zcrtest::HttpServer server("[]");
  // By name, so that the threaded resolver makes its socket pair.
  const std::string url = "http://localhost:" + server.url().substr(server.url().rfind(':') + 1);
  const int savedOut = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
  const int savedErr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(savedOut, 0);
  ASSERT_GE(savedErr, 0);
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  const auto reply = platform::http::post(url, "[]", {});
  std::vector<std::string> targets;
  for (int fd = 0; fd <= 2; ++fd) targets.push_back(descriptorTarget(fd));
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  EXPECT_EQ(reply, "[]");
  EXPECT_EQ(targets, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
}

// A host that closed descriptors 0 to 2 and initialises while the preference server's name takes
// long to look up (a name server that never answers, in a mount namespace of the test's own):
// while the lookup runs, the resolver's socket pair lies above 2, and 0 to 2 stay what the host
// has there (/dev/null), never a socket its writes to standard error would go into.
TEST(HttpPost, ASlowLookupOfAHostWithoutStandardStreamsNeverTakesThem) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  zcrtest::Scenario s("signal_host");
  zcrtest::setPreferenceServer(s, "http://zcr-slow-lookup.invalid:9");
  // A name server on the loopback that takes every question and answers none. Port 53 is the
  // only one a resolv.conf can name, so the address is this test's own among the loopback's
  // (127.0.0.53 may be a local resolver's, and other runs of this test may be at work).
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  const unsigned own = static_cast<unsigned>(getpid());
  const std::string nameServer = "127." + std::to_string(1 + own % 250) + "." +
                                 std::to_string(1 + own / 250 % 250) + ".53";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  ASSERT_EQ(inet_pton(AF_INET, nameServer.c_str(), &address.sin_addr), 1);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  const std::string resolver = s.root() + "/resolv.conf";
  zcrtest::Scenario::writeFile(resolver,
                               "nameserver " + nameServer + "\noptions timeout:4 attempts:1\n");
  const pid_t pid = s.startProgram(
      "/usr/bin/unshare",
      {"--mount", "/bin/sh", "-c",
       "mount --bind \"$1\" /etc/resolv.conf && exec \"$0\" init ready pause <&- >&- 2>&-",
       s.executable(), resolver});
  ASSERT_TRUE(zcrtest::Scenario::waitUntil(
      [&] { return zcrtest::Scenario::exists(s.work() + "/ready"); }, 20s));
  bool sawResolverSocket = false;
  std::vector<std::string> standard;
  for (const auto until = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < until && standard.empty();) {
    for (int fd = 0; fd < 64; ++fd) {
      char target[256] = {};
      const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0 || std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) != 0) continue;
      if (fd <= 2) standard.push_back(link + " -> " + target);
      sawResolverSocket = true;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  s.wait(pid);
  close(silent);
  EXPECT_TRUE(standard.empty()) << ::testing::PrintToString(standard);
  EXPECT_TRUE(sawResolverSocket) << "no lookup was seen running";
}

namespace {

const std::string kHelper = std::string(ZCR_TEST_FRAMEWORK_DIR) + "/Versions/A/NetworkHelper";

bool childrenLeft() {
  errno = 0;
  return !(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

}  // namespace

// The exchange made by the bundle's helper gives what post() gives, loads no libcurl into this
// process and leaves no child behind, whatever the outcome.
TEST(HttpPostInChild, TheSameExchangeWithTheNetworkLibrariesInTheChildOnly) {
  zcrtest::HttpServer server(R"([{"a":1}])", 500);
  const std::string body(200000, 'x');  // more than a socket buffer holds
  EXPECT_EQ(platform::http::postInChild(kHelper, server.url() + "/pvb-preferences/mac/intel", body,
                                        {{"Content-Type", "application/json"}}),
            R"([{"a":1}])");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/pvb-preferences/mac/intel");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, body);

  zcrtest::HttpServer longer(std::string(100000, 'y'));
  EXPECT_EQ(platform::http::postInChild(kHelper, longer.url(), "[]", {}, 60s, 1000),
            std::string(1001, 'y'));
  zcrtest::HttpServer empty("");
  EXPECT_EQ(platform::http::postInChild(kHelper, empty.url(), "[]", {}), "");

  // No exchange, for every reason: nothing listens, a scheme never tried, no helper, a program
  // that is not the helper.
  const std::pair<std::string, std::string> refused[] = {
      {kHelper, zcrtest::HttpServer::unusedUrl()},
      {kHelper, "file:///etc/passwd"},
      {kHelper + ".missing", server.url()},
      {"/bin/true", server.url()},
  };
  for (const auto& [helper, url] : refused)
    EXPECT_EQ(platform::http::postInChild(helper, url, "[]", {}), std::nullopt) << helper << " " << url;
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(curlIsMapped());
  EXPECT_FALSE(childrenLeft());
}
