// The logger: the code info and the UTC stamp of a line, the line format, the NULL logger, failed
// streams, the log file, and the process-wide choice made by the first creating call. Each
// choice is made in a forked child, which starts with no logger.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "logging/CRLogger.h"
#include "tests/support/Scenario.h"

using CRLogger::Logger;
using zcrtest::Scenario;
using namespace std::chrono_literals;

namespace {

// Builds the expected stamp with the C library, so the logger's own formatting is compared with an
// independent result. gmtime_r ignores the local time zone; for 0 the text is
// 1970-01-01T00:00:00Z.
std::string utcStamp(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Runs `body` in a forked child with $HOME = the scenario's; returns the child's pid and exit
// status (the body's result), failing the test when the child hangs.
std::pair<pid_t, int> inChild(const Scenario& s, const std::function<int()>& body) {
  // The child gets a copy of this process, so a logger choice made in `body` ends with the child
  // and can't affect later tests.
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", s.home().c_str(), 1);
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, and it
    // keeps the child from running on into other tests. Only the low 8 bits of the result reach
    // the parent, so bodies return small numbers. A gtest failure recorded in the child would be
    // lost, which is why bodies answer through their result.
    _exit(body());
  }
  int status = 0;
  // WNOHANG makes this a poll: waitpid gives 0 while the child runs, and its pid once it has ended
  // and been reaped.
  const bool ended = Scenario::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s);
  if (!ended) {
    // The blocking wait after the kill reaps the child, so a hang leaves no zombie. The status
    // returned is then normally 128 + 9 = 137.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child hung";
  }
  // A child killed by a signal gives 128 plus the signal number, for example 139 for SIGSEGV (11),
  // so a crash can't pass for the result 0.
  return {pid, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// The file name holds the pid of the logging process. The parent therefore needs the pid that
// inChild returns, while code inside the child uses getpid().
std::string logPath(const Scenario& s, const std::string& name, pid_t pid) {
  return s.debugLogFolder() + "/CRLog-" + name + "-" + std::to_string(pid) + ".txt";
}

}  // namespace

TEST(LoggerCodeInfo, JoinsFileAndLine) {
  EXPECT_EQ(CRLogger::Logger::GetCodeInfo("x", -1), "File:x LINE:-1");
}

TEST(LoggerTime, MatchesTheCLibraryAcrossCalendarEdges) {
  // The values sit on both sides of calendar boundaries. 951868799 is 951782400 + 86399, the last
  // second of a leap day. 4107542400 is one second past the end of 28 February 2100 and must give
  // 1 March, because 2100 is not a leap year. -1 is the second before the epoch, and the last two
  // values straddle a new year.
  const std::time_t cases[] = {0,
                               -1,
                               1709629687 /* 2024-03-05T09:08:07Z */,
                               951782400 /* 2000-02-29 */,
                               951868799,
                               4107542399 /* 2100-02-28T23:59:59 */,
                               4107542400,
                               253402300799 /* 9999-12-31T23:59:59 */,
                               1735689599,
                               1735689600};
  for (std::time_t when : cases) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &utc);
    char actual[64];
    CRLogger::FormatUtcTimestamp(when, actual, sizeof actual);
    EXPECT_STREQ(actual, expected) << "time " << when;
  }
}

TEST(LoggerLine, IsWrittenByteForByteWithEveryLevel) {
  using Call = std::function<void(Logger&, const std::string&)>;
  // `two` passes a finished code info and `three` passes file and line separately; both must end
  // in the same DETAIL text. Five levels, two forms and three messages make 30 checked lines.
  const struct {
    const char* level;
    Call two;
    Call three;
  } levels[] = {
      {"FATAL", [](Logger& l, const std::string& m) { l.LogFatal(m, Logger::GetCodeInfo("src/a.cpp", 42)); },
       [](Logger& l, const std::string& m) { l.LogFatal(m, "src/a.cpp", 42L); }},
      {"ERROR", [](Logger& l, const std::string& m) { l.LogError(m, Logger::GetCodeInfo("src/a.cpp", 42)); },
       [](Logger& l, const std::string& m) { l.LogError(m, "src/a.cpp", 42L); }},
      {"WARNING", [](Logger& l, const std::string& m) { l.LogWarning(m, Logger::GetCodeInfo("src/a.cpp", 42)); },
       [](Logger& l, const std::string& m) { l.LogWarning(m, "src/a.cpp", 42L); }},
      {"DEBUG", [](Logger& l, const std::string& m) { l.LogDebug(m, Logger::GetCodeInfo("src/a.cpp", 42)); },
       [](Logger& l, const std::string& m) { l.LogDebug(m, "src/a.cpp", 42L); }},
      {"INFO", [](Logger& l, const std::string& m) { l.LogInfo(m, Logger::GetCodeInfo("src/a.cpp", 42)); },
       [](Logger& l, const std::string& m) { l.LogInfo(m, "src/a.cpp", 42L); }},
  };
  // Bars and line ends pass unescaped; an empty message keeps both field names.
  for (const std::string message : {"plain", "a | b\nc", ""}) {
    for (const auto& level : levels) {
      for (const Call& call : {level.two, level.three}) {
        // A new stream for each call means that out.str() holds exactly one line to compare.
        std::ostringstream out;
        Logger logger(&out);
        // The logger reads the clock somewhere between these two readings. If the second changes
        // during the call, the stamp matches either `before` or `after`, so both lines are
        // accepted below.
        const std::time_t before = std::time(nullptr);
        call(logger, message);
        const std::time_t after = std::time(nullptr);
        const auto expected = [&](std::time_t when) {
          return std::string("[") + level.level + "] | PID:" + std::to_string(getpid()) +
                 " | TIME:" + utcStamp(when) + " | VALUE:" + message +
                 " | DETAIL:File:src/a.cpp LINE:42\n";
        };
        EXPECT_TRUE(out.str() == expected(before) || out.str() == expected(after))
            << out.str() << " vs " << expected(before);
      }
    }
  }
}

TEST(LoggerLine, NullLoggerWritesNothingAnywhere) {
  CRLogger::NULLLogger logger;
  testing::internal::CaptureStdout();
  logger.LogFatal("m", "c");
  logger.LogError("m", "c");
  logger.LogWarning("m", "c");
  logger.LogDebug("m", "c");
  logger.LogInfo("m", "c");
  logger.LogFatal("m", "f", 1L);
  logger.LogError("m", "f", 1L);
  logger.LogWarning("m", "f", 1L);
  logger.LogDebug("m", "f", 1L);
  logger.LogInfo("m", "f", 1L);
  // Log hands back a stream even here, so callers may go on inserting into it; the text has to
  // vanish.
  logger.Log("INFO", "m", "c") << "dropped";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LoggerLine, AFailedStreamGetsNothingMore) {
  for (auto state : {std::ios::failbit, std::ios::badbit}) {
    std::ostringstream out;
    Logger logger(&out);
    logger.LogInfo("first", "c");
    // Taken before the stream fails, as the reference for the end of the test. str() reads the
    // buffer whatever the state flags say, so the comparison still works on a failed stream.
    const std::string written = out.str();
    out.setstate(state);
    testing::internal::CaptureStdout();
    std::ostream& returned = logger.Log("INFO", "second", "c");
    // Log must return some other stream, and the capture around these calls shows that this one
    // does not fall back to standard output.
    EXPECT_NE(&returned, &out);
    returned << "written to the returned stream";
    logger.LogError("third", "c");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out.str(), written);
  }
}

TEST(LoggerChoice, MarkerSettingsDecideWhetherTheLogIsAppendedTo) {
  // The key and value may be split by '=', a space, ';' or ','. The value must be exactly 1, so
  // "11" and "yes" don't count. When the key occurs twice the last one wins: 0 then 1 appends, 1
  // then 0 does not.
  const struct {
    const char* marker;
    bool append;
  } cases[] = {
      {"append=1", true},   {"append 1", true},       {"append;1\n", true},
      {"append,1", true},   {"x=2\nappend=1", true},  {"append=0\nappend=1", true},
      {"append=yes", false}, {"append=11", false},    {"append", false},
      {"", false},          {"other=1\nappend=1\nappend=0", false},
  };
  for (const auto& c : cases) {
    Scenario s;
    s.enableDebugLog(c.marker);
    const auto [pid, status] = inChild(s, [&] {
      // The old file has to be written by the child, since its name contains the child's pid, and
      // before GetLogger, which decides whether the content is kept.
      Scenario::writeFile(logPath(s, "CRClient", getpid()), "OLD\n");
      Logger::GetLogger("CRClient")->LogInfo("new", "c");
      return 0;
    });
    const auto lines = Scenario::lines(logPath(s, "CRClient", pid));
    // With appending, "OLD" and the new line make 2; otherwise the old content is gone and 1 is
    // left. ASSERT stops here on a wrong count, before lines[0] and back() could touch an empty
    // vector.
    ASSERT_EQ(lines.size(), c.append ? 2u : 1u) << "marker: " << c.marker;
    EXPECT_EQ(lines[0] == "OLD", c.append) << "marker: " << c.marker;
    EXPECT_NE(lines.back().find("| VALUE:new |"), std::string::npos);
  }
}

TEST(LoggerChoice, TheFirstCreatingCallFixesTheKindForTheProcess) {
  {
    // No marker at first: nothing is logged even after it appears, and nothing is created.
    Scenario s;
    const auto [pid, status] = inChild(s, [&] {
      Logger* first = Logger::GetLogger("CRClient");
      // The marker appears only after the first GetLogger call has made its choice, so the second
      // call must return the same pointer and stay silent.
      s.enableDebugLog();
      Logger* later = Logger::GetLogger("CRClient");
      later->LogInfo("after", "c");
      return first == later ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // The marker is the only item in the folder, which shows that the late line created no log
    // file.
    EXPECT_EQ(Scenario::list(s.debugLogFolder()), std::vector<std::string>{"generatecrlogornot.txt"});
  }
  {
    // A marker that is a link to nothing is no marker.
    Scenario s;
    s.enableDebugLog();
    const std::string marker = s.debugLogFolder() + "/generatecrlogornot.txt";
    unlink(marker.c_str());
    // The name exists in the folder but its target does not, so a check for the bare directory
    // entry would wrongly switch logging on.
    ASSERT_EQ(symlink((s.debugLogFolder() + "/gone").c_str(), marker.c_str()), 0);
    const auto [pid, status] = inChild(s, [&] {
      Logger::GetLogger("CRClient")->LogInfo("line", "c");
      return 0;
    });
    EXPECT_FALSE(Scenario::exists(logPath(s, "CRClient", pid)));
  }
  {
    // Marker removed while logging: the same file goes on.
    Scenario s;
    s.enableDebugLog();
    const auto [pid, status] = inChild(s, [&] {
      Logger::GetLogger("CRClient")->LogInfo("one", "c");
      // Two lines in the end mean that the second GetLogger call neither looked for the marker
      // again nor started the file afresh.
      unlink((s.debugLogFolder() + "/generatecrlogornot.txt").c_str());
      Logger::GetLogger("CRClient")->LogInfo("two", "c");
      return 0;
    });
    EXPECT_EQ(Scenario::lines(logPath(s, "CRClient", pid)).size(), 2u);
  }
  {
    // The first name names the file for every later line.
    Scenario s;
    s.enableDebugLog();
    const auto [pid, status] = inChild(s, [&] {
      // The name given second is ignored: both lines land in the CRDaemon file, and no CRClient
      // file may appear.
      Logger::GetLogger("CRDaemon")->LogInfo("one", "c");
      Logger::GetLogger("CRClient")->LogInfo("two", "c");
      return 0;
    });
    EXPECT_EQ(Scenario::lines(logPath(s, "CRDaemon", pid)).size(), 2u);
    EXPECT_FALSE(Scenario::exists(logPath(s, "CRClient", pid)));
  }
}

TEST(LoggerChoice, ThreadsLoggingFirstAtOnceShareOneLogger) {
  Scenario s;
  s.enableDebugLog();
  constexpr int kThreads = 8;
  const auto [pid, status] = inChild(s, [&] {
    // The threads spin on this flag until all have been created, so that their first GetLogger
    // calls fall as close together as possible.
    std::atomic<bool> go{false};
    // Each thread writes only its own slot, and the slots are read after the joins, so the array
    // needs no lock.
    Logger* seen[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) {
        }
        seen[i] = Logger::GetLogger("CRClient");
        seen[i]->LogInfo("line", "c");
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (auto* logger : seen) {
      if (logger != seen[0]) return 1;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  // Eight threads write one line each; a smaller count would mean that lines were lost or run
  // together.
  EXPECT_EQ(Scenario::lines(logPath(s, "CRClient", pid)).size(), static_cast<size_t>(kThreads));
}

TEST(LoggerChoice, MarkerContentTable) {
  const std::string longLine(512, 'x');
  // The 8 characters of "append=1" plus 503 spaces make 511, the longest line that is still read;
  // longLine is one character longer. The trailing spaces must not spoil the value.
  const std::string line511 = "append=1" + std::string(503, ' ');
  // The marker is a std::string because one case contains a NUL byte. Its explicit length 11 is 8
  // for "append=1", 1 for the NUL and 2 for "=0"; without it the text would be cut at the NUL
  // before the function saw it.
  const struct {
    std::string marker;
    bool append;
  } cases[] = {
      {"append=1", true},
      {"append=1\n", true},
      {line511 + "\n", true},                       // 511 characters: read
      {"append=1\n" + longLine + "\nappend=0", true},  // a longer line ends the reading
      {std::string("append=1\0=0", 11), true},      // the line ends at a NUL byte
      {"\n\nappend=1", true},
      {"  append ,; 1 extra", true},
      {"append=1\nappend", true},                   // a lone key sets nothing
      {"append=0", false},
      {"1=append", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CRLogger::AppendSettingOf(c.marker), c.append) << "marker: " << c.marker;
  }
}

// Statements cost nothing while logging is off: the message is not even built.
TEST(LoggerChoice, StatementsBuildNoTextWhileLoggingIsOff) {
  for (const bool on : {false, true}) {
    Scenario s;
    if (on) s.enableDebugLog();
    const auto [pid, status] = inChild(s, [&] {
      // Counts how often the message argument is evaluated and becomes the exit status: 0 with
      // logging off, 3 with it on. A macro that evaluated its argument before checking the logger
      // would give 3 in both runs.
      int built = 0;
      const auto message = [&built] {
        ++built;
        return std::string("message");
      };
      CR_LOG_INFO(message());
      CR_LOG_ERROR(message());
      // The daemon statement comes after the file has been named, so its line is the third one in
      // the CRClient file.
      CR_DAEMON_LOG_INFO(message());
      return built;
    });
    EXPECT_EQ(status, on ? 3 : 0);
    EXPECT_EQ(Scenario::lines(logPath(s, "CRClient", pid)).size(), on ? 3u : 0u);
  }
}

// The fixed-buffer form writes the very line the stream form writes.
TEST(LoggerLine, FixedFormWritesTheSameLine) {
  Scenario s;
  s.enableDebugLog();
  const auto [pid, status] = inChild(s, [&] {
    Logger::GetLogger("CRClient")->LogInfo("Signal 15 is received | x", Logger::GetCodeInfo("f.cpp", 7));
    CRLogger::LogFixed("INFO", "f.cpp", 7, {"Signal ", 15, " is received | ", std::string("x")});
    // The smallest 64-bit value is written as a subtraction because 9223372036854775808 doesn't
    // fit a signed literal. Together with the largest unsigned value it covers both ends of the
    // number formatting, and the null pointer must print as "(null)".
    CRLogger::LogFixed("ERROR", "f.cpp", -2, {-9223372036854775807LL - 1, " ", 18446744073709551615ULL,
                                              " ", static_cast<const char*>(nullptr)});
    return 0;
  });
  const auto lines = Scenario::lines(logPath(s, "CRClient", pid));
  ASSERT_EQ(lines.size(), 3u);
  // Cuts off everything before the value, as the time stamps of two lines may differ by a second.
  // The level and pid in front of the stamp are checked separately.
  const auto value = [](const std::string& line) { return line.substr(line.find(" | VALUE:")); };
  EXPECT_EQ(value(lines[0]), value(lines[1]));
  EXPECT_EQ(lines[1].substr(0, lines[1].find(" | TIME:")), "[INFO] | PID:" + std::to_string(pid));
  EXPECT_EQ(value(lines[2]),
            " | VALUE:-9223372036854775808 18446744073709551615 (null) | DETAIL:File:f.cpp LINE:-2");
}

TEST(LoggerLine, FixedFormWritesNothingWithTheNullLogger) {
  Scenario s;
  const auto [pid, status] = inChild(s, [&] {
    // This call comes before the marker exists and so fixes the null logger; the fixed form must
    // obey that choice although the marker is there when it runs.
    Logger::GetLogger("CRClient");
    s.enableDebugLog();
    CR_LOG_INFO_FIXED("line");
    return 0;
  });
  EXPECT_FALSE(Scenario::exists(logPath(s, "CRClient", pid)));
}

// Files planted in the log folder: a FIFO as marker must not stall the host, a link as log file
// must not be followed (its target is neither emptied nor written), and the log is not left
// writable by others whatever the umask.
TEST(LoggerFile, PlantedItemsAreNeverFollowedOrWaitedOn) {
  {
    Scenario s;
    s.enableDebugLog();
    const std::string marker = s.debugLogFolder() + "/generatecrlogornot.txt";
    unlink(marker.c_str());
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
    // stalled child would be caught by the time limit in inChild. The FIFO still counts as a
    // marker, hence the one line expected below.
    ASSERT_EQ(mkfifo(marker.c_str(), 0600), 0);
    const auto [pid, status] = inChild(s, [&] {
      Logger::GetLogger("CRClient")->LogInfo("line", "c");
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Scenario::lines(logPath(s, "CRClient", pid)).size(), 1u);
  }
  {
    Scenario s;
    s.enableDebugLog("append=1");
    const std::string target = s.root() + "/precious.txt";
    Scenario::writeFile(target, "keep\n");
    // The link's name needs the child's pid, so it can be planted only after the fork. The child
    // waits on this pipe until the link is in place. inChild can't be used, as it returns only
    // when the child has ended.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      char go;
      if (read(fds[0], &go, 1) != 1) _exit(3);
      setenv("HOME", s.home().c_str(), 1);
      Logger::GetLogger("CRClient")->LogInfo("line", "c");
      CR_LOG_INFO_FIXED("fixed");
      _exit(0);
    }
    ASSERT_EQ(symlink(target.c_str(), logPath(s, "CRClient", pid).c_str()), 0);
    ASSERT_EQ(write(fds[1], "g", 1), 1);
    int status = 0;
    ASSERT_TRUE(Scenario::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s));
    // Comparing the whole content catches both emptying and appending, and value_or turns a
    // missing target into a failure too.
    EXPECT_EQ(Scenario::read(target).value_or(""), "keep\n");
    close(fds[0]);
    close(fds[1]);
  }
  {
    Scenario s;
    s.enableDebugLog();
    const auto [pid, status] = inChild(s, [&] {
      // The umask belongs to the process, so the change stays in the child. With 0 nothing is
      // masked away, and the 0644 expected below must come from the logger itself.
      umask(0);
      Logger::GetLogger("CRClient")->LogInfo("line", "c");
      return 0;
    });
    struct stat st {};
    ASSERT_EQ(stat(logPath(s, "CRClient", pid).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// The log's descriptor never lands on 0 to 2 (a host's writes to its standard streams would go
// into the log) and does not pass into programs the host starts.
TEST(LoggerFile, DescriptorIsAboveTheStandardOnesAndCloseOnExec) {
  Scenario s;
  s.enableDebugLog();
  const auto [pid, status] = inChild(s, [&] {
    // open returns the lowest free descriptor, so with 0 to 2 closed a plainly opened log would
    // land on 0.
    close(0);
    close(1);
    close(2);
    Logger::GetLogger("CRClient")->LogInfo("line", "c");
    const std::string log = logPath(s, "CRClient", getpid());
    int found = 0;
    // Finds the log by resolving this process's descriptor links. The result tells the cause: 10
    // to 12 for a log on descriptor 0 to 2, 20 for a missing close-on-exec flag, 30 when not
    // exactly one descriptor below 256 refers to the log.
    for (int fd = 0; fd < 256; ++fd) {
      char target[4096];
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t length = readlink(link.c_str(), target, sizeof target);
      // readlink gives -1 for a closed descriptor and adds no terminating NUL, so the string is
      // built from the length. The kernel reports the resolved path, so the match relies on the
      // log path containing no links.
      if (length <= 0 || std::string(target, static_cast<size_t>(length)) != log) continue;
      if (fd < 3) return 10 + fd;
      if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return 20;
      ++found;
    }
    return found == 1 ? 0 : 30;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Scenario::lines(logPath(s, "CRClient", pid)).size(), 1u);
}
