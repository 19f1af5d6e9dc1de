// The crash server over HTTP on loopback, fed with uploads made here: a resend stored once on
// both routes, answered uploads surviving a killed server, hostile uploads refused without a
// trace, uploaded text shown escaped, and debug files served by the debuginfod protocol.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "collector/Processing.h"
#include "tests/collector/CrashServer.h"
#include "tests/support/Shell.h"
#include "tests/support/TemporaryFolder.h"

using namespace zcrtest;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A report of the library's layout whose crashed thread has `top` above main.
std::string reportText(const std::string& top, const std::string& exception = "EXC_BAD_ACCESS (SIGSEGV)") {
  // The buffer holds 65 fixed characters and the terminator besides `top`, so a `top` over 446
  // characters would be cut by snprintf and lose the offset and the newline that ends the frame's
  // line.
  char frame[512];
  // The address lies in the first range under Binary Images: 0x561e6e253a10 less 0x561e6e250000 is
  // offset 0x3a10. The line names a function but gives no file or line, which is why tests expect
  // null for both in frame 0.
  std::snprintf(frame, sizeof frame, "%-4d%-35s 0x%016lx %s + %lu\n", 0, "fault_host",
                0x561e6e253a10ul, top.c_str(), 16ul);
  // Frame 1 carries "(fault_host.cpp:302)" and frame 2 belongs to the C library, so one report
  // covers a frame with a source position, one without, and one that a signature leaves out. A
  // `top` of "alpha" thus gives the signature "alpha | main".
  return "Process:      fault_host [19626]\n"
         "Path:      /opt/Example/TestApp.app/Contents/MacOS/fault_host\n"
         "Identifier:      fault_host [19626]\n"
         "Version:      1.0.0\n"
         "Exception Type:      " + exception + "\n"
         "Signal Number:      11\n"
         "Thread Count:      2\n\n"
         "Crashed Thread:      0\n\n\n"
         "Thread 0 Crashed:      \n" + std::string(frame) +
         "1   fault_host                          0x0000561e6e253aa0 main + 5504 (fault_host.cpp:302)\n"
         "2   libc.so.6                           0x00007f1641a4524a __libc_start_call_main + 122\n"
         "\n\nThread 1:      \n"
         "0   libc.so.6                           0x00007f1641af1c15 wait4 + 85\n"
         "\n\nBinary Images:\n"
         "0x561E6E250000    - 0x561e6e25ffff   com.example.testapp (1.0-1.0.0)   "
         "<6CFEFCCF-C0AC-98B7-DF2D-16A51A251904>   /opt/Example/TestApp.app/Contents/MacOS/fault_host\n"
         "0x7F1641A1E000    - 0x7f1641bfffff   libc.so.6 (6.0)   "
         "<93AC61EC-5A8E-B139-6F9F-BD350E3169A5>   /lib/x86_64-linux-gnu/libc.so.6\n";
}

// One part of a multipart form. An empty `filename` or `type` means that the header is left out,
// so a plain field and a file upload differ only in what is filled in.
struct Part {
  std::string name, filename, type, bytes;
};
// Joins the parts into a form body with CRLF line ends. Names, file names and bytes go in as they
// are, without escaping, so a test can send a broken header, but no part's bytes may contain the
// boundary unless that is wanted.
std::string multipart(const std::vector<Part>& parts, const std::string& boundary = "zcrB0und") {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
    body += "\r\n" + p.bytes + "\r\n";
  }
  // The closing boundary has two more dashes at its end. With no parts at all the body is just
  // this line.
  return body + "--" + boundary + "--\r\n";
}
// The boundary here must equal the default of multipart() and the one spelled out in the bombs'
// heads and tails, or the server would find no parts in them.
const std::string kFormType = "multipart/form-data; boundary=zcrB0und";

// The usual four parts of a crash upload. The order matters to callers: the escaping test changes
// the report's file name through index 3.
std::vector<Part> form(const std::string& id, const std::string& report,
                       const std::string& prod = "fault_host") {
  return {{"prod", "", "", prod},
          {"ver", "", "", "1.0"},
          {"report_id", "", "", id},
          {"upload_file_report", "fault_host.crash", "text/plain", report}};
}

// Builds the same crash as form() in the envelope's layout: a header line, then for each item a
// JSON header line and its payload. The id stands both in the envelope's header and in the event.
std::string envelope(const std::string& eventId, const std::string& report,
                     const std::string& product = "fault_host") {
  const std::string event =
      Json{{"event_id", eventId}, {"tags", {{"product", product}, {"version", "1.0"}}}}.dump();
  // The header is taken by value, so adding the length touches only this copy. The length counts
  // the payload without the newline after it, and the report needs it because its own text is full
  // of newlines.
  auto item = [](Json header, const std::string& payload) {
    header["length"] = payload.size();
    return header.dump() + "\n" + payload + "\n";
  };
  // The killed-server test reads these two values back as the crash's `comment` and `email`.
  const Json feedback = {{"contexts",
                          {{"feedback", {{"message", "it broke"}, {"contact_email", "a@example.org"}}}}}};
  return Json{{"event_id", eventId}}.dump() + "\n" +
         item({{"type", "event"}}, event) +
         item({{"type", "attachment"}, {"filename", "r.crash"}}, report) +
         item({{"type", "feedback"}}, feedback.dump());
}

// A gzip stream of `head`, `zeros` zero bytes and `tail`. Each MiB of zeros is compressed once
// after a full flush (which byte-aligns the output and forgets the window), so its bytes repeat
// and a 1 GiB bomb costs no 1 GiB of compression.
std::string gzipped(const std::string& head, size_t zeros, const std::string& tail) {
  // The stream is static so that successive calls continue one deflate stream. A call with -1 must
  // come first to set it up and one with Z_FINISH last to free it, and two streams can't be built
  // at the same time.
  auto deflated = [](const std::string& in, int flush) {
    static z_stream z;
    if (flush == -1) {
      // Clearing the struct gives zlib null allocator pointers, which make it use its default
      // ones.
      z = z_stream{};
      // Negative window bits ask for raw deflate data without header or trailer, since gzipped()
      // writes both itself.
      deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      return std::string();
    }
    std::string out;
    // zlib's input pointer is not const by default, though deflate doesn't write to the input,
    // hence the cast.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buffer[1 << 16];
    // A full output buffer may mean that more is pending, so deflate is called again with the same
    // flush until it leaves room. Stopping earlier would lose the end of the flush, and copies of
    // the block could no longer be joined.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) deflateEnd(&z);
    return out;
  };
  const std::string block(1 << 20, '\0');
  // Sets up the stream; the empty string it returns is dropped.
  deflated("", -1);
  // The length is given because the header contains zero bytes, at the first of which a plain C
  // string would end.
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  // The flush after the head puts the stream into the state in which the block is then compressed,
  // so the first copy of the block fits on here just as later copies fit on each other.
  out += deflated(head, Z_FULL_FLUSH);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  // This runs even when `zeros` is 0 and the result goes unused. The tail still decompresses,
  // because after a full flush it refers to nothing before it.
  const std::string once = deflated(block, Z_FULL_FLUSH);
  const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), block.size());
  // Whole blocks only, so `zeros` is rounded up to the next MiB: 1 GiB takes 1024 rounds, a single
  // byte would take one, and 0 takes none.
  for (size_t done = 0; done < zeros; done += block.size()) {
    out += once;
    // Joins the checksums of two adjacent pieces from their values and the second one's length, so
    // the repeated zeros never have to be read again.
    crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(block.size()));
  }
  out += deflated(tail, Z_FINISH);
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(tail.data()),
                                 static_cast<uInt>(tail.size())),
                      static_cast<z_off_t>(tail.size()));
  // The size must be rounded up as the loop does it, or the trailer would contradict the data: for
  // `zeros` = 1 the middle term is (1 + 1048575) / 1048576 * 1048576, one whole MiB.
  const uint64_t size = head.size() + (zeros + block.size() - 1) / block.size() * block.size() +
                        tail.size();
  // The gzip trailer is the checksum and then the uncompressed size, four bytes each, lowest byte
  // first. Only the size's low 32 bits are written, as the format wants.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  return out;
}

// What came back from a request. Status 0, which no HTTP answer has, stands for no answer at all.
struct Answer {
  int status = 0;
  std::string body;
};
// Sends one request with a client of its own. `encoding` only sets the header: the caller must
// pass a body that is already compressed. A failed connection yields status 0, so the caller's
// status check fails instead of a null result being read.
Answer post(const CrashServer& server, const std::string& path, const std::string& body,
            const std::string& type, const std::string& encoding = "") {
  auto c = server.client();
  httplib::Headers headers;
  if (!encoding.empty()) headers.emplace("Content-Encoding", encoding);
  const auto res = c.Post(path.c_str(), headers, body, type.c_str());
  return res ? Answer{res->status, res->body} : Answer{};
}

// Counts regular files at any depth below the store's files folder. The error code keeps a missing
// folder from throwing: the iterator is then at its end and the count is 0.
size_t storedFiles(const CrashServer& server) {
  size_t n = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(server.data() + "/files", error), end;
       !error && it != end; it.increment(error)) {
    n += it->is_regular_file();
  }
  return n;
}

}  // namespace

TEST(CrashSignature, NamesTheFirstFramesOutsideTheCLibraryTheLoaderAndTheReporter) {
  // Builds a frame as signatureOf() takes it. A null `function` becomes a JSON null, the mark of
  // an unnamed frame. The address is the same everywhere, so only names, images and offsets can
  // tell the expected signatures apart.
  auto frame = [](const char* function, const char* image, const char* offset = "0x10") {
    return Json{{"function", function ? Json(function) : Json(nullptr)},
                {"image", image},
                {"imagePath", std::string("/x/") + image},
                {"imageOffset", offset},
                {"address", "0x7f0000000010"}};
  };
  // Each case pairs a stack, innermost frame first, with its whole expected signature, so a
  // wrongly kept frame fails as well as a missing one; `what` labels the failure.
  struct Case {
    const char* what;
    Json frames;
    std::string signature;
  } cases[] = {
      {"C library, loader and reporter frames are passed over",
       Json::array({frame("raise", "libc.so.6"), frame("_dl_fixup", "ld-linux-x86-64.so.2"),
                    frame("handler", "ZeltoCrashReporter"), frame("reap", "CrashvaultClient"),
                    frame("crashHere(int)", "app"), frame("caller()", "app"),
                    frame("main", "app"), frame("_start", "app")}),
       "crashHere | caller | main"},
      {"parameter lists and qualifiers go, templates and anonymous namespaces stay",
       Json::array({frame("(anonymous namespace)::f<std::vector<int> >(int) const", "app"),
                    frame("Widget::operator()(char)", "app")}),
       "(anonymous namespace)::f<std::vector<int> > | Widget::operator()"},
      {"a template function's return type goes, an operator's name stays whole",
       Json::array({frame("void std::this_thread::sleep_for<long, std::ratio<1l, 1000l> >"
                          "(std::chrono::duration<long, std::ratio<1l, 1000l> > const&)", "app"),
                    frame("int (anonymous namespace)::g<int>(int)", "app"),
                    frame("Buffer::operator new(unsigned long)", "app")}),
       "std::this_thread::sleep_for<long, std::ratio<1l, 1000l> > | "
       "(anonymous namespace)::g<int> | Buffer::operator new"},
      {"an unnamed frame is its image and offset",
       Json::array({frame(nullptr, "app", "0x1a2b"), frame("main", "app")}),
       "app+0x1a2b | main"},
      {"a crash wholly inside the C library keeps its first frame",
       Json::array({frame("abort", "libc.so.6"), frame("__libc_start_main", "libc.so.6")}),
       "abort"},
      {"no frames", Json::array(), "(no frames)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collector::signatureOf(c.frames), c.signature) << c.what;
  }
}

TEST(CrashServer, AResendIsStoredOnceAndBothRoutesAnswerTheSameId) {
  TemporaryFolder folder("crash-server");
  CrashServer server(folder.path());
  server.start();
  const std::string id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  // The id above in lower case without dashes: the form in which the server answers it and under
  // which both spellings must meet.
  const std::string normal = "6f9619ff8b86d011b42d00c04fc964ff";

  const auto first = post(server, "/submit", multipart(form(id, reportText("crashHere"))), kFormType);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "CrashID=bp-" + normal + "\n");
  // Counted before the resends, so that the comparison at the end shows that neither left a file
  // behind.
  const size_t filesAfterFirst = storedFiles(server);
  // The same id again, once changed (a resend without its minidump, say), once as an envelope.
  const auto again =
      post(server, "/submit", multipart(form(id, reportText("somethingElse"))), kFormType);
  // The envelope gives the id already normalised while the form gave it with dashes and capitals,
  // so a match here needs the server to compare normalised ids across routes.
  const auto asEnvelope = post(server, "/api/7/envelope/", envelope(normal, reportText("x")),
                               "application/x-sentry-envelope");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(asEnvelope.status, 200);
  // Parsing without exceptions turns a malformed answer into a discarded value, which makes the
  // comparison fail instead of ending the test by a throw.
  EXPECT_EQ(Json::parse(asEnvelope.body, nullptr, false), Json({{"id", normal}}));

  ASSERT_TRUE(server.awaitProcessed(1));
  const auto groups = server.getJson("/api/groups");
  ASSERT_EQ(groups.size(), 1u) << groups.dump();
  EXPECT_EQ(groups[0]["count"], 1);
  // The first upload wins: the resends' "somethingElse" and "x" must not appear in the signature.
  EXPECT_EQ(groups[0]["signature"], "crashHere | main");
  EXPECT_EQ(storedFiles(server), filesAfterFirst);
}

TEST(CrashServer, AnsweredUploadsSurviveAKilledServerAndAreProcessedAtTheNextStart) {
  TemporaryFolder folder("crash-server");
  CrashServer server(folder.path());
  server.start();
  // Odd ones go as envelopes: each group gets both routes.
  const std::vector<std::string> tops = {"alpha", "beta", "beta", "alpha", "alpha"};
  std::vector<std::string> answers;
  for (size_t i = 0; i < tops.size(); ++i) {
    // The prefix has 31 digits and the index adds the last, so the ids have 32 only for indexes up
    // to 9.
    const std::string id = "00000000000000000000000000000a0" + std::to_string(i);
    // Indexes 1 and 3 go as envelopes and 0, 2 and 4 as forms, so beta has one of each (1 and 2)
    // and alpha has two forms and one envelope.
    const auto body = i % 2 ? envelope(id, reportText(tops[i])) : multipart(form(id, reportText(tops[i])));
    const auto a = post(server, i % 2 ? "/api/1/envelope/" : "/submit", body,
                        i % 2 ? "application/x-sentry-envelope" : kFormType);
    // Only a 200 puts an upload under the promise tested here, so each must have been accepted
    // before the kill.
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // Killed at once after the last answer: whatever was processed or not.
  server.stop(SIGKILL);
  server.start();
  // Waits for all five, whether they were processed before the kill or are picked up after the
  // start.
  ASSERT_TRUE(server.awaitProcessed(tops.size())) << server.getJson("/api/groups").dump();
  const auto groups = server.getJson("/api/groups");
  ASSERT_EQ(groups.size(), 2u) << groups.dump();
  // Most frequent first; both routes in the same groups.
  EXPECT_EQ(groups[0]["signature"], "alpha | main");
  EXPECT_EQ(groups[0]["count"], 3);
  EXPECT_EQ(groups[1]["signature"], "beta | main");
  EXPECT_EQ(groups[1]["count"], 2);
  const auto crashes = server.getJson("/api/crashes?group=" + groups[1]["id"].dump());
  ASSERT_EQ(crashes.size(), 2u);
  std::set<std::string> routes;
  for (const auto& c : crashes) {
    const auto whole = server.getJson("/api/crashes/" + c["id"].dump());
    routes.insert(whole["protocol"].get<std::string>());
    if (whole["protocol"] == "envelope") {
      // The feedback item's comment and address are the crash's.
      EXPECT_EQ(whole["comment"], "it broke");
      EXPECT_EQ(whole["email"], "a@example.org");
    }
    ASSERT_FALSE(whole["frames"].empty());
    // Comparing the whole object also shows that the API gives frames no further keys, and that an
    // unknown file or line comes as null and not as a missing key.
    EXPECT_EQ(whole["frames"][0], Json({{"function", "beta"},
                                         {"file", nullptr},
                                         {"line", nullptr},
                                         {"image", "fault_host"}}));
    EXPECT_EQ(whole["frames"][1]["file"], "fault_host.cpp");
    EXPECT_EQ(whole["frames"][1]["line"], 302);
  }
  EXPECT_EQ(routes, (std::set<std::string>{"form", "envelope"}));
  // A group's crashes come a page at a time, newest first.
  const std::string alpha = "/api/crashes?group=" + groups[0]["id"].dump();
  // Alpha's uploads are indexes 0, 3 and 4. The first page of one is therefore 4, and skipping one
  // leaves 3 and 0, two crashes although five were asked for.
  const auto newest = server.getJson(alpha + "&limit=1");
  const auto older = server.getJson(alpha + "&limit=5&offset=1");
  ASSERT_EQ(newest.size(), 1u);
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(newest[0]["reportId"], "00000000000000000000000000000a04");
  EXPECT_EQ(older[1]["reportId"], "00000000000000000000000000000a00");

  // A clean end and start keep it all, and a resend after it is still stored once.
  server.stop();
  server.start();
  // This id belongs to alpha's first crash. Were the resend stored as a new crash, its "x" report
  // would add a group and the comparison with the earlier groups would fail.
  EXPECT_EQ(post(server, "/submit", multipart(form("00000000000000000000000000000a00", reportText("x"))),
                 kFormType).status,
            200);
  EXPECT_EQ(server.getJson("/api/groups"), groups);
}

TEST(CrashServer, HostileUploadsAreRefusedNothingIsStoredAndTheServerGoesOn) {
  TemporaryFolder folder("crash-server");
  // A small limit keeps the plain oversized body cheap; the bombs go far beyond any limit.
  CrashServer server(folder.path(), {"--max-upload-mb", "8"});
  server.start();
  const std::string report = reportText("crashHere");
  // The head ends after the part's own headers, so the zeros that follow become the content of the
  // uploaded file and the server meets them while reading a part.
  const std::string bombHead = "--zcrB0und\r\nContent-Disposition: form-data; "
                               "name=\"upload_file_report\"; filename=\"r.crash\"\r\n\r\n";
  // The attachment gives no length, so its payload runs on to the next newline, which the bomb has
  // only in its tail.
  const std::string envelopeHead = "{\"event_id\":\"ab\"}\n{\"type\":\"attachment\"}\n";
  const std::string good = multipart(form("aa", report));
  // With no zeros this is just the compressed form. One case sends its first half, and the end of
  // the test sends it whole to show that the refusal was due to the cut.
  const std::string gz = gzipped(good, 0, "");
  // A request and the status it must get: 413 for too much data, 400 for a malformed upload, 404
  // for a path that names no valid project.
  struct Case {
    const char* what;
    std::string path, type, encoding, body;
    int status;
  } cases[] = {
      {"a gzip bomb form: 1 MB expanding to 1 GiB", "/submit", kFormType, "gzip",
       gzipped(bombHead, size_t{1} << 30, "\r\n--zcrB0und--\r\n"), 413},
      {"a gzip bomb envelope", "/api/1/envelope/", "application/x-sentry-envelope", "gzip",
       gzipped(envelopeHead, size_t{64} << 20, "\n"), 413},
      {"a plain body over the limit", "/submit", kFormType, "",
       multipart({{"upload_file_report", "r.crash", "", std::string(9u << 20, 'x')}}), 413},
      {"a form cut short", "/submit", kFormType, "", good.substr(0, good.size() / 2), 400},
      {"a gzip stream cut short", "/submit", kFormType, "gzip", gz.substr(0, gz.size() / 2), 400},
      {"a form without a boundary", "/submit", "multipart/form-data", "", good, 400},
      {"a form without report or minidump", "/submit", kFormType, "",
       multipart({{"prod", "", "", "x"}, {"report_id", "", "", "ab"}}), 400},
      {"a path for a report id", "/submit", kFormType, "",
       multipart(form("../../etc/passwd", report)), 400},
      {"no form at all", "/submit", "application/json", "", "{}", 400},
      {"no envelope at all", "/api/1/envelope/", "application/x-sentry-envelope", "",
       std::string("\x7f" "ELF\x02\x01", 6), 400},
      {"an item longer than the envelope", "/api/1/envelope/", "application/x-sentry-envelope",
       "", "{}\n{\"type\":\"attachment\",\"length\":999999}\nshort\n", 400},
      {"an event that is no JSON", "/api/1/envelope/", "application/x-sentry-envelope", "",
       "{}\n{\"type\":\"event\",\"length\":5}\n{{{{{\n", 400},
      {"an envelope without an event", "/api/1/envelope/", "application/x-sentry-envelope", "",
       "{\"event_id\":\"ab\"}\n{\"type\":\"attachment\",\"length\":2}\nhi\n", 400},
      {"a path-like project", "/api/..%2f..%2fx/envelope/", "application/x-sentry-envelope", "",
       envelope("ab", report), 404},
      {"a debug file that is no ELF file", "/api/debug-files", "application/octet-stream", "",
       report, 400},
  };
  // The bomb must be well below the 8 MB limit as sent, or its 413 could come from the compressed
  // size and show nothing about decompression.
  ASSERT_LT(cases[0].body.size(), 2u << 20) << "no bomb";
  for (const auto& c : cases) {
    const auto a = post(server, c.path, c.body, c.type, c.encoding);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    // Checked after each upload, so that a server that went down is blamed on the case that did it
    // and not on the next.
    ASSERT_TRUE(server.running()) << c.what;
  }
  // The sums are taken once after all cases: one file, group or debug file left by any of them
  // fails the test.
  EXPECT_EQ(storedFiles(server), 0u);
  EXPECT_EQ(server.getJson("/api/groups"), Json::array());
  EXPECT_TRUE(fs::is_empty(server.data() + "/debug/.build-id"));

  // Still answering, and a gzip-compressed form of the usual size is taken.
  const auto after = post(server, "/submit", gz, kFormType, "gzip");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_TRUE(server.awaitProcessed(1));
}

TEST(CrashServer, UploadedTextIsShownEscapedAndFileNamesStayNames) {
  TemporaryFolder folder("crash-server");
  CrashServer server(folder.path());
  server.start();
  // An absolute path inside the test's folder, where a file would turn up if the server followed
  // the uploaded name.
  const std::string evil = folder.path() + "/evil";
  // Each piece of text that a page may show gets markup of its own: the frame and the comment a
  // script, the product an image, the email a <b> and the file name an <i>, so a failed check
  // tells which one slipped through.
  auto parts = form("bb", reportText("<script>alert('frame')</script>"),
                    "<img src=x onerror=alert(1)>");
  parts.push_back({"comments", "", "", "</div><script>alert('comment')</script>"});
  parts.push_back({"email", "", "", "\"><b>x@example.org"});
  // Index 3 is the report part of form(). The name climbs up five folders and then down to `evil`,
  // and its quote ends the header's quoted string early, since multipart() doesn't escape it.
  parts[3].filename = "../../../../.." + evil + "\"><i>.crash";
  const auto a = post(server, "/submit", multipart(parts), kFormType);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(server.awaitProcessed(1));

  const auto groups = server.getJson("/api/groups");
  ASSERT_EQ(groups.size(), 1u);
  const std::string group = groups[0]["id"].dump();
  const auto crashes = server.getJson("/api/crashes?group=" + group);
  ASSERT_EQ(crashes.size(), 1u);
  const std::string crash = crashes[0]["id"].dump();
  auto c = server.client();
  // The list, the group's page and the crash's page all show the signature, which holds the script
  // text from the frame.
  for (const std::string& path : {std::string("/"), "/groups/" + group, "/crashes/" + crash}) {
    const auto page = c.Get(path.c_str());
    ASSERT_TRUE(page && page->status == 200) << path;
    EXPECT_EQ(page->body.find("<script"), std::string::npos) << path;
    EXPECT_EQ(page->body.find("<img"), std::string::npos) << path;
    EXPECT_EQ(page->body.find("<b>"), std::string::npos) << path;
    EXPECT_EQ(page->body.find("<i>"), std::string::npos) << path;
    // The checks above would also pass on a page that left the text out, so this one asks for the
    // escaped spelling to be there.
    EXPECT_NE(page->body.find("&lt;script&gt;"), std::string::npos) << path;
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
  }
  EXPECT_FALSE(fs::exists(evil + "\"><i>.crash"));
  // The report downloads as bytes under a harmless name.
  const auto file = c.Get(("/crashes/" + crash + "/files/0").c_str());
  ASSERT_TRUE(file && file->status == 200);
  EXPECT_EQ(file->get_header_value("Content-Type"), "application/octet-stream");
  const std::string disposition = file->get_header_value("Content-Disposition");
  // The name offered to the browser may hold no slash or angle bracket, and the next check wants
  // exactly two quotes, those around the name, so the uploaded quote must be gone too.
  EXPECT_EQ(disposition.find_first_of("/<>", 0), std::string::npos) << disposition;
  EXPECT_EQ(std::count(disposition.begin(), disposition.end(), '"'), 2) << disposition;
  // Escaping belongs to the pages only: the download must give back the uploaded bytes unchanged.
  EXPECT_EQ(file->body, reportText("<script>alert('frame')</script>"));
}

TEST(CrashServer, DebugFilesGoInByBuildIdAndOutByTheDebuginfodProtocol) {
  TemporaryFolder folder("crash-server");
  CrashServer server(folder.path());
  server.start();
  const std::string host = std::string(ZCR_TEST_HOST_DIR) + "/fault_host";
  const std::string split = folder.path() + "/fault_host.debug";
  const std::string stripped = folder.path() + "/fault_host.stripped";
  // The commands are chained with &&, so "ok" is printed only if both files were made. The host
  // itself is only read; both results go into the test's folder.
  ASSERT_EQ(shellOutput("objcopy --only-keep-debug '" + host + "' '" + split + "' && strip -o '" +
                        stripped + "' '" + host + "' && echo ok"),
            "ok\n");
  const std::string id = shellOutput("readelf -n '" + host + "' | sed -n 's/.*Build ID: //p'");
  ASSERT_FALSE(id.empty());
  // Cuts off the newline that the shell's output ends with, which would otherwise get into the
  // URLs and the comparison.
  const std::string buildId = id.substr(0, id.size() - 1);

  // Expects a 200 and returns the parsed answer. An answer that is no JSON becomes a discarded
  // value, so comparisons on it fail without a throw.
  auto upload = [&](const std::string& path) {
    const auto a = post(server, "/api/debug-files", CrashServer::read(path), "application/octet-stream");
    EXPECT_EQ(a.status, 200) << a.body;
    return Json::parse(a.body, nullptr, false);
  };
  // Asks for one kind of file under the host's build id. No answer gives status 0 and an empty
  // body.
  auto fetch = [&](const std::string& what) {
    auto c = server.client();
    const auto res = c.Get(("/buildid/" + buildId + "/" + what).c_str());
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  // The split file has the host's build id and debug information but no code to serve, so
  // `executable` is false and asking for the executable gives 404 until the stripped file comes.
  EXPECT_EQ(upload(split), Json({{"buildId", buildId}, {"debugInfo", true}, {"executable", false},
                                 {"crashesNamedAgain", 0}}));
  EXPECT_EQ(fetch("debuginfo"), std::make_pair(200, CrashServer::read(split)));
  EXPECT_EQ(fetch("executable").first, 404);
  EXPECT_EQ(upload(stripped)["executable"], true);
  EXPECT_EQ(fetch("executable"), std::make_pair(200, CrashServer::read(stripped)));
  // The stripped file has the same build id, so its upload must add to the entry and not replace
  // the debug file stored before.
  EXPECT_EQ(fetch("debuginfo"), std::make_pair(200, CrashServer::read(split)));

  // elfutils' own client takes the server as its debuginfod.
  const std::string found = shellOutput(
      "DEBUGINFOD_URLS=" + server.url() + " DEBUGINFOD_CACHE_PATH='" + folder.path() +
      "/cache' debuginfod-find debuginfo " + buildId + " 2>&1");
  ASSERT_FALSE(found.empty());
  // On success the client prints the path of its cached copy and a newline, which is cut off here.
  // As stderr is captured too, `found` holds the error text if it fails, and the message shows it.
  EXPECT_EQ(CrashServer::read(found.substr(0, found.size() - 1)), CrashServer::read(split)) << found;
}

TEST(CrashServer, ADebugFileMissingFromTheStoreComesFromDebuginfod) {
  // Server A holds the host's binary; server B has an empty store and A as its debuginfod.
  TemporaryFolder folder("crash-server");
  CrashServer a(folder.path() + "/a");
  CrashServer b(folder.path() + "/b");
  a.start();
  // A has to be running first because its address goes into B's environment. The cache lies in the
  // test's fresh folder, so a copy cached by an earlier run can't stand in for A's.
  b.start({{"DEBUGINFOD_URLS", a.url()}, {"DEBUGINFOD_CACHE_PATH", folder.path() + "/cache"}});
  const std::string host = std::string(ZCR_TEST_HOST_DIR) + "/fault_host";
  EXPECT_EQ(post(a, "/api/debug-files", CrashServer::read(host), "application/octet-stream").status,
            200);
  const std::string id = shellOutput("readelf -n '" + host + "' | sed -n 's/.*Build ID: //p'");
  const std::string buildId = id.substr(0, id.size() - 1);
  // Takes the function's address from the symbol table. The lower-case t marks a local symbol, as
  // functions in an anonymous namespace are, and sed prints only the hexadecimal digits.
  const std::string symbol = shellOutput(
      "nm -C '" + host + "' | sed -n 's/^\\([0-9a-f]*\\) t (anonymous namespace)::crashByNullDereference()$/\\1/p'");
  ASSERT_FALSE(symbol.empty());
  // A made-up load address, which must agree with the report's Binary Images and the event's
  // image_addr, because the server has to subtract it again to find the function.
  const uint64_t base = 0x555500000000ull;
  // Four bytes past the function's start, so the lookup must find the function that contains the
  // address. A symbol at 0x3a10 would give 0x555500003a14.
  const uint64_t address = base + std::stoull(symbol, nullptr, 16) + 4;

  // A report whose frame has no name, and an event whose debug_meta gives the whole build id.
  char frame[200];
  // The image's name stands where a function's name would, which is how this report says that the
  // frame has none.
  std::snprintf(frame, sizeof frame, "%-4d%-35s 0x%016llx %s + %d\n", 0, "fault_host",
                static_cast<unsigned long long>(address), "fault_host", 4);
  // The report's image list has room for 32 hex digits only. A longer build id is cut here, and
  // the whole of it reaches the server through the event's code_id alone.
  const std::string uuid = buildId.substr(0, 32);
  std::string dashed;
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Puts dashes before digits 8, 12, 16 and 20, which gives groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 12 || i == 16 || i == 20) dashed += '-';
    dashed += static_cast<char>(std::toupper(static_cast<unsigned char>(uuid[i])));
  }
  const std::string report = "Process:      fault_host [1]\nVersion:      1.0\n\n"
                             "Thread 0 Crashed:      \n" + std::string(frame) +
                             "\n\nBinary Images:\n0x555500000000    - 0x5555000fffff   fault_host "
                             "(1.0)   <" + dashed + ">   /elsewhere/fault_host\n";
  // The size 1048576 is 0x100000, the same range as the report's 0x555500000000 to 0x5555000fffff,
  // so both descriptions cover the frame's address.
  const Json event = {{"event_id", "cc"},
                      {"debug_meta",
                       {{"images", Json::array({{{"type", "elf"},
                                                 {"code_file", "/elsewhere/fault_host"},
                                                 {"image_addr", "0x555500000000"},
                                                 {"image_size", 1048576},
                                                 {"code_id", buildId}}})}}}};
  // The event has no length and ends at its newline, which works because dump() writes JSON on one
  // line. The report spans many lines and needs its length.
  const std::string body = Json{{"event_id", "cc"}}.dump() + "\n" +
                           Json{{"type", "event"}}.dump() + "\n" + event.dump() + "\n" +
                           Json{{"type", "attachment"}, {"length", report.size()}}.dump() + "\n" +
                           report + "\n";
  ASSERT_EQ(post(b, "/api/1/envelope/", body, "application/x-sentry-envelope").status, 200);
  ASSERT_TRUE(b.awaitProcessed(1));
  const auto groups = b.getJson("/api/groups");
  ASSERT_EQ(groups.size(), 1u);
  // The name can only come from A's copy of the binary: neither the report nor the event mentions
  // the function, and nothing was uploaded to B's debug store.
  EXPECT_EQ(groups[0]["signature"], "(anonymous namespace)::crashByNullDereference") << groups;
  const auto crashes = b.getJson("/api/crashes?group=" + groups[0]["id"].dump());
  const auto crash = b.getJson("/api/crashes/" + crashes[0]["id"].dump());
  EXPECT_EQ(crash["frames"][0]["file"], "fault_host.cpp") << crash.dump(2);
}

TEST(RecordingServer, CountsBodiesAfterDecompressionAndKeepsAResendsFilesOnce) {
  TemporaryFolder folder("recording-server");
  CrashServer recorder(folder.path(), {}, true);
  recorder.start();
  const std::string bombHead = "--zcrB0und\r\nContent-Disposition: form-data; "
                               "name=\"upload_file_report\"; filename=\"r.crash\"\r\n\r\n";
  // The compressed bytes are few, so the 413 shows that the limit is applied to what they expand
  // to.
  EXPECT_EQ(post(recorder, "/submit", gzipped(bombHead, size_t{1} << 30, "\r\n--zcrB0und--\r\n"),
                 kFormType, "gzip")
                .status,
            413);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(post(recorder, "/submit", multipart(form("ab12", reportText("x"))), kFormType).status,
              200);
  }
  // The bomb left nothing; the resend is recorded without its files.
  EXPECT_EQ(fs::exists(recorder.data() + "/3"), false);
  // Requests are kept in folders numbered from 1. The refused bomb used up no number, so the first
  // form is 1 and its resend 2.
  const Json first = Json::parse(CrashServer::read(recorder.data() + "/1/request.json"));
  const Json resend = Json::parse(CrashServer::read(recorder.data() + "/2/request.json"));
  EXPECT_FALSE(first.contains("resendOf"));
  EXPECT_TRUE(fs::exists(recorder.data() + "/1/files/upload_file_report"));
  // The resend points at the request it repeats and carries the same answer, so a client can't
  // tell it from the first one.
  EXPECT_EQ(resend["resendOf"], 1);
  EXPECT_EQ(resend["answer"], first["answer"]);
  EXPECT_FALSE(fs::exists(recorder.data() + "/2/files"));
  // A restart on the store still knows what it was answered.
  recorder.stop();
  recorder.start();
  EXPECT_EQ(post(recorder, "/submit", multipart(form("ab12", reportText("x"))), kFormType).status,
            200);
  // The third upload refers to request 1, the original, and not to request 2, the resend before
  // it.
  EXPECT_EQ(Json::parse(CrashServer::read(recorder.data() + "/3/request.json"))["resendOf"], 1);
}

TEST(CrashServer, ATokenFileMakesDebugFilesNeedTheToken) {
  TemporaryFolder folder("crash-server");
  const std::string tokenFile = folder.path() + "/token";
  // The temporary stream is closed at the end of the statement, so the token is on disk before the
  // server starts. The newline is not part of the token, as the header without it is accepted
  // below.
  std::ofstream(tokenFile) << "s3cret-token\n";
  CrashServer server(folder.path(), {"--debug-files-token-file", tokenFile});
  server.start();
  const std::string elf = CrashServer::read(std::string(ZCR_TEST_HOST_DIR) + "/fault_host");
  auto c = server.client();
  // Besides no token at all, one is a character short and one a character too long, so a
  // comparison of only the common beginning would fail the test.
  for (const auto& [authorization, status] :
       std::vector<std::pair<std::string, int>>{{"", 401},
                                                {"Bearer s3cret-toke", 401},
                                                {"Bearer s3cret-tokenX", 401},
                                                {"Bearer s3cret-token", 200}}) {
    httplib::Headers headers;
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    // A refused upload is answered before its body is read, and the server then closes: a
    // body that fits the socket's buffer keeps the client's write from meeting a closed socket.
    const std::string body = status == 200 ? elf : elf.substr(0, 64);
    const auto res = c.Post("/api/debug-files", headers, body, "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << authorization;
  }
  // Crash uploads need no token.
  EXPECT_EQ(post(server, "/submit", multipart(form("dd", reportText("x"))), kFormType).status, 200);
}
