// The delivery modules on their own: the report reader, debug ids, scrubbing, the DSN, the
// bodies of both protocols, the server's id and Retry-After, consent, and the queue's rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "delivery/Consent.h"
#include "delivery/EntryFiles.h"
#include "delivery/ImageRecord.h"
#include "delivery/MinidumpScrub.h"
#include "delivery/Payload.h"
#include "delivery/Queue.h"
#include "delivery/QueueScan.h"
#include "delivery/Report.h"
#include "delivery/Scrub.h"
#include "delivery/Sender.h"
#include "delivery/Upload.h"
#include "minidump/Format.h"
#include "platform/session/SystemInfo.h"
#include "tests/support/TemporaryFolder.h"

using namespace delivery;  // which also brings delivery::Json, nlohmann::json

namespace {

// A report in the layout both capture paths write, with the cases the reader must tell apart:
// a blank in the process name, a symbol holding " + ", a frame with a source line, one without
// an image, and an image without a build id.
constexpr const char* kReport =
    "Process:      My App [4242]\n"
    "Path:         /opt/My App/bin/app\n"
    "Exception Type:      EXC_BAD_ACCESS (SIGSEGV)\n"
    "Exception Codes:      KERN_INVALID_ADDRESS at 0x0000000000000000\n"
    "Signal Number:      11\n"
    "Thread Count:      2\n"
    "\n"
    "Crashed Thread:      0\n"
    "\n"
    "Thread 0 Crashed:      \n"
    "0   app                                 0x000055d0c0a01139 crash(int) (/src/app.cpp:17)\n"
    "1   app                                 0x000055d0c0a01200 operator+(A, B) + 16\n"
    "2   ???                                 0x0000000000001234 0x0 + 4660\n"
    "\n"
    "\n"
    "Thread 1:      \n"
    "0   libc.so.6                           0x00007f3a2b1c4e2d clock_nanosleep + 93\n"
    "\n"
    "\n"
    "\n"
    "Binary Images:\n"
    "0x55D0C0A00000    - 0x55d0c0a04fff   app (0.0-0.0)   <0102AABB-CCDD-EEFF-0011-223344556677>   "
    "/opt/My App/bin/app\n"
    "0x7F3A2B000000    - 0x7FFFFFFFFFFFFFFF   libnoid.so ((null))   (null)   /usr/lib/libnoid.so\n"
    "\n";

TEST(ReportReader, ReadsHeaderThreadsFramesAndImages) {
  const Report report = parseReport(kReport);
  EXPECT_EQ(report.value("Process"), "My App [4242]");
  EXPECT_EQ(processIdOf(*report.value("Process")), 4242);
  EXPECT_EQ(report.value("Exception Codes"), "KERN_INVALID_ADDRESS at 0x0000000000000000");
  EXPECT_EQ(report.value("Crashed Thread"), "0");
  ASSERT_EQ(report.threads.size(), 2u);
  ASSERT_EQ(report.crashedThread(), &report.threads[0]);
  const auto& frames = report.threads[0].frames;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].symbol, "crash(int)");
  EXPECT_EQ(frames[0].file, "/src/app.cpp");
  EXPECT_EQ(frames[0].line, 17);
  EXPECT_EQ(frames[0].address, 0x55d0c0a01139u);
  EXPECT_EQ(frames[1].symbol, "operator+(A, B)");
  EXPECT_EQ(frames[1].offset, 16u);
  EXPECT_EQ(frames[2].image, "???");
  EXPECT_EQ(report.threads[1].frames[0].symbol, "clock_nanosleep");
  ASSERT_EQ(report.images.size(), 2u);
  EXPECT_EQ(report.images[0].path, "/opt/My App/bin/app");
  EXPECT_EQ(report.images[0].uuid, "0102AABB-CCDD-EEFF-0011-223344556677");
  EXPECT_EQ(report.images[1].uuid, "");
  EXPECT_EQ(report.images[1].start, 0x7f3a2b000000u);
}

// Lines are read by hand: every shape the writers print, and a mangled name 64 KiB long.
TEST(ReportReader, FrameAndImageLinesOfEveryShape) {
  const std::string longName = "_Z" + std::string(65536, 'a');
  const std::string text =
      "Thread 3 Crashed:\n"
      "7   My Lib.so      0x00007f3a2b1c4e2d operator()(int) const + 12 (/src/a b.cpp:40)\n"
      "8   app0x000055d0c0a01139 f (x.cpp:line)\n"
      "9   app                                 0x000055d0c0a01139 " +
      longName +
      "\n"
      "x   app                                 0x000055d0c0a01139 not a frame\n"
      "\nBinary Images:\n"
      "0x1 - 0x2  (1) <AB-CD>   /p\n"
      "   0x55 -   0x56 my app (1.0 (beta)) (null) /opt/my app (2)\n"
      "0x55 - 0x56 app (1) <zz> /no\n";
  const Report report = parseReport(text);
  ASSERT_EQ(report.threads.size(), 1u);
  EXPECT_EQ(report.threads[0].number, 3);
  EXPECT_TRUE(report.threads[0].crashed);
  const auto& frames = report.threads[0].frames;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].number, 7);
  EXPECT_EQ(frames[0].image, "My Lib.so");
  EXPECT_EQ(frames[0].symbol, "operator()(int) const");
  EXPECT_EQ(frames[0].offset, 12u);
  EXPECT_EQ(frames[0].file, "/src/a b.cpp");
  EXPECT_EQ(frames[0].line, 40);
  EXPECT_EQ(frames[1].image, "app");
  EXPECT_EQ(frames[1].symbol, "f (x.cpp:line)");
  EXPECT_EQ(frames[1].file, "");
  EXPECT_EQ(frames[2].symbol, longName);
  ASSERT_EQ(report.images.size(), 2u);
  EXPECT_EQ(report.images[0].name, "");
  EXPECT_EQ(report.images[0].uuid, "AB-CD");
  EXPECT_EQ(report.images[0].path, "/p");
  EXPECT_EQ(report.images[1].name, "my app");
  EXPECT_EQ(report.images[1].start, 0x55u);
  EXPECT_EQ(report.images[1].uuid, "");
  EXPECT_EQ(report.images[1].path, "/opt/my app (2)");
}

TEST(ReportReader, AReportCutShortGivesWhatItHolds) {
  const std::string text = kReport;
  for (size_t cut : {size_t(0), size_t(10), text.find("Thread 0"), text.find("1   app"),
                     text.find("Binary Images:") + 20}) {
    const Report report = parseReport(text.substr(0, cut));
    EXPECT_LE(report.threads.size(), 2u) << cut;
  }
  for (const char* process : {"x", "x []", "x [12a]", "x [1234567890]", "[]"}) {
    EXPECT_FALSE(processIdOf(process)) << process;
  }
}

TEST(DebugId, IsTheBuildIdsFirstSixteenBytesAsALittleEndianGuid) {
  struct Case {
    const char* buildId;
    const char* debugId;
  } cases[] = {
      {"93ac61ecaf52b1399f6fbd350e3169a57a8a1e5f", "ec61ac93-52af-39b1-9f6f-bd350e3169a5"},
      {"0102030405060708090a0b0c0d0e0f10", "04030201-0605-0807-090a-0b0c0d0e0f10"},
      {"01020304", "04030201-0000-0000-0000-000000000000"},  // short ids are zero padded
      {"0102AABB-CCDD-EEFF-0011-223344556677", "bbaa0201-ddcc-ffee-0011-223344556677"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(debugIdOf(c.buildId), c.debugId) << c.buildId;
}

// One rule for the reports, the fields, the minidump's text and Logvane's logs.
TEST(Scrubber, TakesTheHomeAndTheLoginOutAsWholeWordsOnly) {
  const Identity alice{{"/home/alice", "/srv/users/alice/"}, "alice"};
  struct Case {
    const char* in;
    const char* out;      // as text
    const char* inPlace;  // at the same length
  } cases[] = {
      {"/home/alice/Library/Logs/x.txt", "~/Library/Logs/x.txt", "~///////////Library/Logs/x.txt"},
      {"path=/home/alice", "path=~", "path=~//////////"},
      {"\"/home/alice\",", "\"~\",", "\"~//////////\","},
      {"/srv/users/alice/a and /home/alice/b", "~/a and ~/b",
       "~////////////////a and ~///////////b"},
      {"HOME=/home/alice:/home/alice/b", "HOME=~:~/b", "HOME=~//////////:~///////////b"},
      // Another folder that starts with the same letters is no home (the login in it still goes).
      {"/home/alice2/notes /home/alice.old", "/home/alice2/notes /home/<user>.old",
       "/home/alice2/notes /home/<use>.old"},
      {"guid_alice", "guid_<user>", "guid_<use>"},
      {"user alice; alice's", "user <user>; <user>'s", "user <use>; <use>'s"},
      {"malice alice2 alicé annual", "malice alice2 alicé annual", "malice alice2 alicé annual"},
      {"ALICE", "ALICE", "ALICE"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrubText(c.in, alice), c.out) << c.in;
    std::string bytes = c.in;
    scrubInPlace(bytes.data(), bytes.size(), alice);
    EXPECT_EQ(bytes, c.inPlace) << c.in;
    // UTF-16, as a minidump's strings are: the same places, unit for unit.
    std::u16string units(bytes.size(), u'?');
    const std::string in = c.in;
    if (in.find('\xc3') == std::string::npos) {
      std::copy(in.begin(), in.end(), units.begin());
      scrubInPlace(units.data(), units.size(), alice);
      EXPECT_EQ(std::string(units.begin(), units.end()), c.inPlace) << c.in;
    }
  }
  // Logins of every length keep theirs when masked; the text form is always "<user>".
  for (const auto& [login, mask] :
       {std::pair{"a", "*"}, std::pair{"bo", "<>"}, std::pair{"joe", "<u>"},
        std::pair{"ursula", "<user>"}, std::pair{"maximilian", "<user____>"}}) {
    std::string text = std::string("by ") + login + ".";
    scrubInPlace(text.data(), text.size(), Identity{{}, login});
    EXPECT_EQ(text, std::string("by ") + mask + ".");
  }
  // A home of "/" would turn every path into "~"; an empty login would match everywhere.
  const Identity odd{{"/", "", "//"}, ""};
  EXPECT_EQ(scrubText("/usr/lib/x /home/a", odd), "/usr/lib/x /home/a");
  // The longer home goes first, so a nested one does not leave a tail behind.
  const Identity nested{{"/home/a", "/home/a/deep"}, "zed"};
  EXPECT_EQ(scrubText("/home/a/deep/f /home/a/f", nested), "~/f ~/f");

  const Scrubber scrub("/home/ann", "ann");
  const Json scrubbed = scrub(Json{{"path", "/home/ann/x"}, {"list", {"ann"}}, {"n", 3}});
  EXPECT_EQ(scrubbed, (Json{{"path", "~/x"}, {"list", {"<user>"}}, {"n", 3}}));
}

// JSON thousands of levels deep (an edited entry, a record) is walked without recursion and cut.
TEST(Scrubber, DeepJsonIsCutWithoutRecursion) {
  std::string text = "{\"custom\":{\"k\":";
  text += std::string(100000, '[') + "\"ann\"" + std::string(100000, ']') + "}}";
  Json deep = Json::parse(text);
  EXPECT_TRUE(nestsDeeperThan(deep));
  const Json scrubbed = Scrubber("/home/ann", "ann")(deep);
  EXPECT_FALSE(nestsDeeperThan(scrubbed));
  EXPECT_TRUE(boundNesting(deep));
  EXPECT_FALSE(nestsDeeperThan(deep));
  EXPECT_EQ(deep.dump(), scrubbed.dump());
  EXPECT_TRUE(deep["custom"]["k"].is_array());
  EXPECT_FALSE(nestsDeeperThan(Json{{"a", {{"b", {1, 2}}}}}));
}

// A minidump as the writer lays it out, with the home folder in its module and loader names
// (UTF-16), its maps and its command line.
struct MinidumpBuilder {
  std::string bytes;
  template <typename T>
  void put(uint64_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  }
  uint32_t string(const std::u16string& text) {
    while (bytes.size() % 4) bytes += '\0';
    const auto rva = static_cast<uint32_t>(bytes.size());
    bytes.append(4, '\0');
    put(rva, static_cast<uint32_t>(text.size() * 2));
    for (const char16_t unit : text) {
      bytes += static_cast<char>(unit & 0xff);
      bytes += static_cast<char>(unit >> 8);
    }
    return rva;
  }
  std::string build(const std::u16string& module, const std::string& maps,
                    const std::string& commandLine) {
    bytes.assign(32 + 4 * 12, '\0');
    put(0, minidump::kSignature);
    put(4, minidump::kVersion);
    put(8, uint32_t{4});
    put(12, uint32_t{32});
    auto directory = [&](int i, uint32_t type, uint32_t size, uint32_t rva) {
      put(32 + 12 * i, type);
      put(32 + 12 * i + 4, size);
      put(32 + 12 * i + 8, rva);
    };
    const auto modules = static_cast<uint32_t>(bytes.size());
    bytes.append(4 + minidump::kModuleSize, '\0');
    put(modules, uint32_t{1});
    put(modules + 4 + offsetof(minidump::Module, nameRva), string(module));
    directory(0, minidump::kModuleListStream, 4 + minidump::kModuleSize, modules);
    const uint32_t linkName = string(module);
    const auto links = static_cast<uint32_t>(bytes.size());
    bytes.append(sizeof(minidump::LinkMap) + sizeof(minidump::Debug), '\0');
    put(links + offsetof(minidump::LinkMap, nameRva), linkName);
    const uint32_t debug = links + sizeof(minidump::LinkMap);
    put(debug + offsetof(minidump::Debug, mapRva), links);
    put(debug + offsetof(minidump::Debug, count), uint32_t{1});
    directory(1, minidump::kLinuxDsoDebug, sizeof(minidump::Debug), debug);
    directory(2, minidump::kLinuxMaps, static_cast<uint32_t>(maps.size()),
              static_cast<uint32_t>(bytes.size()));
    bytes += maps;
    directory(3, minidump::kLinuxCmdLine, static_cast<uint32_t>(commandLine.size()),
              static_cast<uint32_t>(bytes.size()));
    bytes += commandLine;
    return bytes;
  }
};

std::string utf16Bytes(const std::u16string& text) {
  std::string out;
  for (const char16_t unit : text) {
    out += static_cast<char>(unit & 0xff);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

TEST(MinidumpScrub, TakesTheHomeOutOfEveryTextStreamAndMovesNoByte) {
  const Identity ann{{"/home/ann"}, "ann"};
  const std::string original = MinidumpBuilder().build(
      u"/home/ann/lib/libx.so", "7f00-7f10 r-xp 0 08:01 7 /home/ann/lib/libx.so\n",
      std::string("/home/ann/bin/app\0--user\0ann\0", 30));
  std::string dump = original;
  ASSERT_TRUE(scrubMinidump(dump, ann));
  ASSERT_EQ(dump.size(), original.size());
  EXPECT_EQ(dump.find("/home/ann"), std::string::npos);
  EXPECT_EQ(dump.find(utf16Bytes(u"/home/ann")), std::string::npos);
  EXPECT_EQ(dump.find(std::string("ann\0", 4)), std::string::npos);
  EXPECT_NE(dump.find("~/////////lib/libx.so\n"), std::string::npos);
  EXPECT_NE(dump.find(std::string("--user\0<u>\0", 12)), std::string::npos);
  EXPECT_NE(dump.find(utf16Bytes(u"~/////////lib/libx.so")), std::string::npos);
  // Only the strings changed: the records around them are as they were.
  for (size_t at = 0; at < 32 + 4 * 12; ++at) EXPECT_EQ(dump[at], original[at]) << at;

  // Records that point past the end, or claim more than the file holds, are passed over.
  for (const uint64_t field : {uint64_t{8}, uint64_t{12}, uint64_t{32 + 8}, uint64_t{80},
                               uint64_t{84 + offsetof(minidump::Module, nameRva)}}) {
    std::string broken = original;
    const uint32_t huge = 0xfffffff0;
    std::memcpy(broken.data() + field, &huge, sizeof huge);
    scrubMinidump(broken, ann);
    EXPECT_EQ(broken.size(), original.size()) << field;
  }
  std::string notADump = "MDMP";
  EXPECT_FALSE(scrubMinidump(notADump, ann));
}

TEST(Dsn, TellsASentryDsnFromAnyOtherAddress) {
  const auto dsn = parseDsn("https://abc123@o1.ingest.example.com/42");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->envelopeUrl(), "https://o1.ingest.example.com/api/42/envelope/");
  EXPECT_EQ(dsn->publicKey, "abc123");
  const auto local = parseDsn("http://key:secret@127.0.0.1:9000/sentry/7");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->envelopeUrl(), "http://127.0.0.1:9000/sentry/api/7/envelope/");
  for (const char* other : {"http://127.0.0.1:8080/submit", "https://crash.example.com/cr/report",
                            "ftp://k@h/1", "https://k@h/", "file:///k@h/1", ""}) {
    EXPECT_FALSE(parseDsn(other)) << other;
  }
}

Submission sample() {
  Submission s;
  s.id = "5934BB12-52CE-48F1-8BC5-2180B460F546";
  s.fields = {{"prod", "demo"},
              {"ver", "2.0"},
              {"build", "7"},
              {"pid", "4242"},
              {"signal", "11"},
              {"comments", "it froze"},
              {"email", "a@b.c"},
              {"report_id", s.id},
              {"custom", {{"document", "q.txt"}, {"prod", "shadowed"}, {"bad\"name", "x"}}}};
  s.files = {{"upload_file_report", "r.crash", "text/plain", kReport},
             {"upload_file_log", "log.txt", "text/plain", "a log line\n"},
             {"upload_file_minidump", "r.dmp", "application/octet-stream", "MDMP"}};
  s.report = parseReport(kReport);
  return s;
}

TEST(Multipart, CarriesEveryFieldOnceAndTheFilesUnlessLeftOut) {
  const Body body = multipartBody(sample(), Attachments::kAll);
  const std::string boundary = body.contentType.substr(body.contentType.find("boundary=") + 9);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = body.bytes.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (const auto& name : standardFields()) {
    EXPECT_EQ(count("name=\"" + name + "\"\r\n"), 1u) << name;
  }
  EXPECT_NE(body.bytes.find("name=\"prod\"\r\n\r\ndemo\r\n"), std::string::npos);
  EXPECT_EQ(count("shadowed"), 0u) << "custom data replaced a standard field";
  EXPECT_EQ(count("bad\""), 0u);
  EXPECT_EQ(count("name=\"document\"\r\n\r\nq.txt\r\n"), 1u);
  EXPECT_EQ(count("name=\"upload_file_report\"; filename=\"r.crash\""), 1u);
  EXPECT_EQ(count("name=\"upload_file_log\""), 1u);
  EXPECT_EQ(body.bytes.substr(body.bytes.size() - boundary.size() - 6), "--" + boundary + "--\r\n");
}

// What a server that found the upload too large is sent next: the minidump goes first, then the
// logs; the report text stays in both protocols.
TEST(Bodies, ATooLargeUploadLosesTheMinidumpThenTheLogsNeverTheReport) {
  const struct {
    Attachments which;
    bool log, minidump;
  } cases[] = {{Attachments::kAll, true, true},
               {Attachments::kWithoutMinidump, true, false},
               {Attachments::kReportOnly, false, false}};
  const auto dsn = parseDsn("http://key@127.0.0.1:1/5");
  for (const auto& c : cases) {
    for (const bool envelope : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.which)) + (envelope ? " envelope" : ""));
      const std::string bytes = envelope ? envelopeBody(sample(), *dsn, c.which, "x").bytes
                                         : multipartBody(sample(), c.which).bytes;
      auto has = [&](const std::string& name) {
        return bytes.find(envelope ? "\"filename\":\"" + name + "\""
                                   : "filename=\"" + name + "\"") != std::string::npos;
      };
      EXPECT_TRUE(has("r.crash"));
      EXPECT_EQ(has("log.txt"), c.log);
      EXPECT_EQ(has("r.dmp"), c.minidump);
    }
  }
}

TEST(Gzip, InflatesBackToTheBody) {
  const std::string body = multipartBody(sample(), Attachments::kAll).bytes;
  const auto packed = gzip(body);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), body.size());
  EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  std::string out(body.size() + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed->data()));
  z.avail_in = static_cast<uInt>(packed->size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_EQ(out, body);
}

TEST(Envelope, ItemsCarryTheirExactLengthsAndTheFeedback) {
  const auto dsn = parseDsn("http://key@127.0.0.1:1/5");
  const Body body = envelopeBody(sample(), *dsn, Attachments::kAll, "2026-01-01T00:00:00Z");
  EXPECT_NE(body.headers[0].find("sentry_key=key"), std::string::npos);
  // Walk the items by their lengths: each payload is followed by a newline.
  size_t at = body.bytes.find('\n') + 1;
  std::vector<std::string> types;
  while (at < body.bytes.size()) {
    const size_t end = body.bytes.find('\n', at);
    const Json header = Json::parse(body.bytes.substr(at, end - at));
    types.push_back(header["type"]);
    at = end + 1 + header["length"].get<size_t>();
    ASSERT_EQ(body.bytes[at], '\n');
    ++at;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"event", "attachment", "attachment", "attachment",
                                             "feedback"}));
  const Json event = sentryEvent(sample());
  EXPECT_EQ(event["event_id"], "5934bb1252ce48f18bc52180b460f546");
  // The os context says what the machine is: its kernel and its distribution.
  const Json& os = event["contexts"]["os"];
  EXPECT_EQ(os["name"], "Linux");
  EXPECT_EQ(os["kernel_version"], platform::kernelRelease().value_or("?"));
  const auto distribution = platform::operatingSystemRelease();
  ASSERT_TRUE(distribution && !distribution->id.empty());
  EXPECT_EQ(os["distribution_name"], distribution->id);
  if (!distribution->versionId.empty()) {
    EXPECT_EQ(os["distribution_version"], distribution->versionId);
  }
  const auto& frames = event["exception"]["values"][0]["stacktrace"]["frames"];
  ASSERT_EQ(frames.size(), 3u);
  // Outermost first; the crashing frame last, with its source line and image.
  EXPECT_EQ(frames[2]["function"], "crash(int)");
  EXPECT_EQ(frames[2]["lineno"], 17);
  EXPECT_EQ(frames[2]["package"], "/opt/My App/bin/app");
  EXPECT_FALSE(frames[0].contains("package"));
  // Without an image record: the report's 16 bytes give the debug id, no code id.
  EXPECT_EQ(event["debug_meta"]["images"][0]["debug_id"], "bbaa0201-ddcc-ffee-0011-223344556677");
  EXPECT_FALSE(event["debug_meta"]["images"][0].contains("code_id"));
  Submission lean = sample();
  lean.fields["comments"] = "";
  const Body without = envelopeBody(lean, *dsn, Attachments::kReportOnly, "x");
  EXPECT_EQ(without.bytes.find("\"attachment\""), without.bytes.rfind("\"attachment\""));
  EXPECT_EQ(without.bytes.find("\"feedback\""), std::string::npos);
}

TEST(ServerAnswers, IdAndRetryAfter) {
  EXPECT_EQ(serverIdOf("CrashID=bp-123\n"), "bp-123");
  EXPECT_EQ(serverIdOf("  abc  \r\n"), "abc");
  EXPECT_EQ(serverIdOf("{\"id\":\"e1\"}"), "e1");
  EXPECT_EQ(serverIdOf(""), "");
  EXPECT_EQ(parseRetryAfter("120", 0), 120);
  EXPECT_EQ(parseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT", 1445412470), 10);
  EXPECT_EQ(parseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT", 1445412490), 0);
  EXPECT_FALSE(parseRetryAfter("soon", 0));
  EXPECT_FALSE(parseRetryAfter("", 0));
}

TEST(ConsentDecision, FollowsTheChoiceAndNeverAssumesIt) {
  struct Case {
    const char* name;
    ConsentInputs in;
    Consent expected;
  };
  auto with = [](auto change) {
    ConsentInputs in;
    in.displayPresent = true;
    change(in);
    return in;
  };
  const Case cases[] = {
      {"missing key asks", with([](auto&) {}), Consent::kAsk},
      {"1 sends", with([](auto& i) { i.sendPreference = 1; }), Consent::kSend},
      {"2 keeps", with([](auto& i) { i.sendPreference = 2; }), Consent::kKeep},
      {"2 keeps without display", with([](auto& i) {
         i.sendPreference = 2;
         i.displayPresent = false;
       }),
       Consent::kKeep},
      {"unknown value asks", with([](auto& i) { i.sendPreference = 7; }), Consent::kAsk},
      {"no display waits", with([](auto& i) { i.displayPresent = false; }), Consent::kWait},
      {"suppressed keeps", with([](auto& i) { i.suppressCrash = 1; }), Consent::kKeep},
      {"1 beats suppression", with([](auto& i) {
         i.suppressCrash = 1;
         i.sendPreference = 1;
       }),
       Consent::kSend},
      {"no dialog for signals waits", with([](auto& i) { i.dialogForSignals = false; }),
       Consent::kWait},
      {"fault ignores slot 18", with([](auto& i) {
         i.dialogForSignals = false;
         i.terminationReport = false;
       }),
       Consent::kAsk},
      {"shown once, sent", with([](auto& i) {
         i.showOnlyOnce = true;
         i.dialogShown = 1;
         i.dialogAnswer = 1;
       }),
       Consent::kSend},
      {"shown once, kept", with([](auto& i) {
         i.showOnlyOnce = true;
         i.dialogShown = 1;
         i.dialogAnswer = 2;
       }),
       Consent::kKeep},
      {"shown, answer unknown asks", with([](auto& i) {
         i.showOnlyOnce = true;
         i.dialogShown = 1;
       }),
       Consent::kAsk},
      {"shown but not only once asks", with([](auto& i) {
         i.dialogShown = 1;
         i.dialogAnswer = 1;
       }),
       Consent::kAsk},
  };
  for (const auto& c : cases) EXPECT_EQ(decideConsent(c.in), c.expected) << c.name;
}

// An entry's files come only from below its folders, by descriptors that follow no link; what
// is no regular file (a FIFO would block a plain open) gives nothing.
TEST(EntryFiles, OnlyRegularFilesBelowTheFoldersAndWithinTheirLimit) {
  const zcrtest::TemporaryFolder home{"entry-files"};
  home.becomeHome();
  const std::string reports = home.path() + "/Library/Logs/DiagnosticReports";
  std::filesystem::create_directories(reports + "/sub");
  const std::string outside = home.path() + "/outside.txt";
  std::ofstream(outside) << "outside\n";
  std::ofstream(reports + "/sub/r.crash") << "line one\nline two\n";
  std::filesystem::create_symlink(outside, reports + "/link.crash");
  std::filesystem::create_symlink(home.path(), reports + "/up");
  ASSERT_EQ(mkfifo((reports + "/fifo.crash").c_str(), 0600), 0);
  const auto folders = entryFolders("demo");
  for (const std::string& refused :
       {outside, reports + "/link.crash", reports + "/up/outside.txt",
        reports + "/../../../outside.txt", reports + "//sub/r.crash", reports + "/fifo.crash",
        reports + "/sub", reports, std::string("/proc/self/environ"), std::string("")}) {
    EXPECT_FALSE(readEntryFile(refused, folders, 1024)) << refused;
  }
  // The fault reports' folder is the application's own.
  const std::string dumps = home.path() + "/Library/Logs/Zelto/CrashPadDumps";
  std::filesystem::create_directories(dumps + "/demo/1.0/7/42");
  std::ofstream(dumps + "/demo/1.0/7/42/f.crash") << "fault\n";
  EXPECT_TRUE(readEntryFile(dumps + "/demo/1.0/7/42/f.crash", folders, 1024));
  for (const char* app : {"other", "..", "", "demo/1.0"}) {
    EXPECT_FALSE(readEntryFile(dumps + "/demo/1.0/7/42/f.crash", entryFolders(app), 1024)) << app;
  }
  const auto whole = readEntryFile(reports + "/sub/r.crash", folders, 1024);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, "line one\nline two\n");
  EXPECT_FALSE(whole->truncated);
  const auto head = readEntryFile(reports + "/sub/r.crash", folders, 5);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->bytes, "line ");
  EXPECT_TRUE(head->truncated);
  const auto tail = readEntryFile(reports + "/sub/r.crash", folders, 5, true);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->bytes, " two\n");
}

class Queue : public ::testing::Test {
 protected:
  Queue() { home.becomeHome(); }
  NewEntry entryFor(const std::string& report) {
    NewEntry e;
    e.report = report;
    e.kind = "termination";
    return e;
  }
  zcrtest::TemporaryFolder home{"queue"};
};

TEST_F(Queue, KeepsThirtyDaysAndMakesRoomOnlyFromSettledEntriesOldestFirst) {
  const int64_t now = 2'000'000'000;
  // The states of the recent entries, oldest first ('p' pending, 's' sent, 'k' kept, 'f'
  // failed), and the ones left once all are queued.
  struct Case {
    const char* name;
    std::string states;
    std::string left;
  };
  const std::string pending31(31, 'p');
  const Case cases[] = {
      {"a burst of pending entries stays whole", pending31, pending31},
      {"settled ones go first, oldest first", "pskf" + std::string(29, 'p'),
       "p" + std::string(29, 'p')},
      {"settled ones beyond the room stay", "sspppp" + std::string(25, 's'),
       "spppp" + std::string(25, 's')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zcrtest::TemporaryFolder caseHome{"prune"};
    caseHome.becomeHome();
    // Two entries far older than 30 days go whatever their state.
    ASSERT_TRUE(enqueue(entryFor("/r/old-1"), now - 31 * 86400));
    ASSERT_TRUE(enqueue(entryFor("/r/old-2"), now - 40 * 86400));
    std::map<std::string, char> stateOf;
    for (size_t i = 0; i < c.states.size(); ++i) {
      const auto queued = enqueue(entryFor("/r/recent-" + std::to_string(i)),
                                  now - 1000 + static_cast<int64_t>(i));
      ASSERT_TRUE(queued && queued->added);
      const char state = c.states[i];
      const std::string name = state == 's'   ? "sent"
                               : state == 'k' ? "kept"
                               : state == 'f' ? "failed"
                                              : "pending";
      ASSERT_TRUE(updateEntry(queued->path, [&](Json& e) {
        e["state"] = name;
        return true;
      }));
      stateOf[queued->path] = state;
    }
    std::string left;
    for (const auto& path : listEntries()) left += stateOf.count(path) ? stateOf[path] : '?';
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(Queue, AReportWhoseEntryWasPrunedIsNotQueuedAgain) {
  const int64_t then = 1'000'000'000;
  const auto first = enqueue(entryFor("/r/once"), then);
  ASSERT_TRUE(first && first->added);
  // Pruned for its age by the next entry a month later.
  ASSERT_TRUE(enqueue(entryFor("/r/later"), then + kMaxAgeSeconds + 10));
  ASSERT_EQ(listEntries().size(), 1u);
  const auto again = enqueue(entryFor("/r/once"), then + kMaxAgeSeconds + 20);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->added);
  EXPECT_EQ(listEntries().size(), 1u);
}

TEST(QueueScan, TheProcessPartOfAReportNameIsItsPidAndNamespace) {
  const struct {
    const char* name;
    long pid;
    const char* part;  // "" for none
  } cases[] = {
      {"App_2027-01-03-050000_2_host.ips", 2, "2"},
      {"App_2027-01-03-050000_2-ns4026532456_host.ips", 2, "2-ns4026532456"},
      {"App_2027-01-03-050000_2-ns4026532456_host-3.ips", 2, "2-ns4026532456"},
      {"App_2027-01-03-050000_22_host.ips", 2, ""},
      {"App_2027-01-03-050000_2-nsx_host.ips", 2, ""},
      {"App_2027-01-03-050000_7_host.ips", 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processPartOf(c.name, c.pid).value_or(""), c.part) << c.name;
  }
}

TEST_F(Queue, OneReportIsQueuedOnceWhoeverTakesItAtTheSameTime) {
  constexpr int kTakers = 8;
  std::vector<pid_t> children;
  for (int c = 0; c < kTakers; ++c) {
    const pid_t child = fork();
    if (child == 0) {
      const auto queued = enqueue(entryFor("/r/the-report"), nowSeconds());
      _exit(!queued ? 2 : queued->added ? 1 : 0);
    }
    children.push_back(child);
  }
  int added = 0;
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2);
    added += WEXITSTATUS(status);
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(listEntries().size(), 1u);
}

TEST_F(Queue, DueEntriesArePendingOnesWhoseTimeHasCome) {
  const auto a = enqueue(entryFor("/r/a"), 100);
  const auto b = enqueue(entryFor("/r/b"), 100);
  const auto c = enqueue(entryFor("/r/c"), 100);
  ASSERT_TRUE(a && b && c);
  updateEntry(b->path, [](Json& e) {
    e["nextAttempt"] = 500;
    return true;
  });
  updateEntry(c->path, [](Json& e) {
    e["state"] = "sent";
    return true;
  });
  EXPECT_EQ(dueEntries(200), std::vector<std::string>{a->path});
  EXPECT_EQ(dueEntries(500).size(), 2u);
  // Files beside the entries are no entries.
  std::ofstream(queueFolder() + "/.x.json") << "{}";
  std::ofstream(queueFolder() + "/broken.json") << "{";
  EXPECT_EQ(dueEntries(500).size(), 2u);
}

// Entries and image records are files others can edit: fields of other types never throw in
// their readers, the entry counts as none and the record's field as absent.
TEST_F(Queue, FieldsOfOtherTypesMakeNoEntryAndNoImageFacts) {
  const std::string folder = queueFolder();
  const char* entries[] = {
      R"({"state":1,"report":"/r"})",
      R"({"state":"pending","report":7})",
      R"({"state":"pending","report":"/r","attempts":"2"})",
      R"({"state":"pending","report":"/r","logs":[1]})",
      R"({"state":"pending","report":"/r","host":[]})",
      R"({"state":"pending","report":"/r","nextAttempt":1.5})",
  };
  for (const char* text : entries) {
    std::ofstream(folder + "/odd.json", std::ios::trunc) << text;
    EXPECT_FALSE(readEntry(folder + "/odd.json")) << text;
    EXPECT_TRUE(dueEntries(nowSeconds()).empty()) << text;
  }
  std::ofstream(folder + "/odd.json", std::ios::trunc) << R"({"state":"pending","report":"/r"})";
  EXPECT_TRUE(readEntry(folder + "/odd.json"));

  const std::string record = folder + "/r.images.json";
  std::ofstream(record) << R"({"images":[{"name":5,"path":["x"],"base":"0x10","size":"0x2000",)"
                           R"("buildId":7},{"buildId":"../../x"},"not an object"]})";
  const auto images = readImageRecord(record);
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].name, "");
  EXPECT_EQ((*images)[0].base, 0x10u);
  EXPECT_EQ((*images)[0].size, 0x2000u);
  EXPECT_EQ((*images)[0].buildId, "");
  EXPECT_EQ((*images)[1].buildId, "") << "a build id of other characters than hex digits";
}

}  // namespace
