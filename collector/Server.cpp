/*
 * Runs the HTTP server that takes in crashes and debug files and shows what is stored. An upload
 * passes through receive, which enforces the size limit, then store, which writes it and queues
 * its id; the Processor's thread later names the crash and saves the result. A debug file takes a
 * similar path and queues again the crashes that lacked it. Request handlers and that thread share
 * the Storage, while the queue between them has its own lock. runServer sets everything up in a
 * fixed order: signals blocked before any thread starts, storage opened, unfinished crashes
 * queued, then routes and listening.
 */
#include "collector/Server.h"

#include <elfutils/libdwelf.h>
#include <gelf.h>
#include <libelf.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "collector/Intake.h"
#include "collector/Pages.h"
#include "collector/Processing.h"
#include "collector/Storage.h"
#include "tools/symbolicate/DebugFiles.h"

using Json = nlohmann::json;

namespace collector {
namespace {

constexpr const char* kUsage =
    "usage: zcr-collector --data DIR [--listen HOST:PORT] [--port-file FILE] "
    "[--max-upload-mb N] [--debug-files-token-file FILE]\n";
// A form has a dozen fields and a few files; a part's headers count this much against the limit.
constexpr size_t kMaxParts = 256;
// At 256 parts this comes to 128 KiB, little beside the default limit of 128 MiB, yet empty parts
// are not free.
constexpr size_t kPartOverhead = 512;

struct Options {
  std::string data;
  std::string host = "127.0.0.1";
  int port = 8790;
  std::string portFile;
  // Above what the crash reporter sends at most (a 64 MiB minidump, the report, logs).
  size_t maxUpload = size_t{128} << 20;
  std::string debugToken;  // "" when debug files need no token
};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Goes by the text alone and looks nothing up. It only decides whether runServer prints its notice
// about the missing TLS.
bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// What one request's body became, read with every decompressed byte counted against the limit.
struct Received {
  // When receive returns, ok and tooLarge are never both true. A multipart form fills parts and
  // any other body fills body; after a failure either may hold a part of the upload.
  bool ok = false;
  bool tooLarge = false;
  std::string body;
  std::vector<FormPart> parts;
};

Received receive(const httplib::Request& req, const httplib::ContentReader& reader, size_t limit,
                 const httplib::Response& res) {
  Received r;
  size_t total = 0;
  // Counts before anything is kept. Returning false makes the reader stop and report failure. With
  // a limit of 100, pieces of 60 and 50 bytes reach 110, so the second is not appended; a total of
  // exactly 100 passes.
  auto count = [&](size_t n) {
    total += n;
    if (total > limit) r.tooLarge = true;
    return !r.tooLarge;
  };
  if (req.is_multipart_form_data()) {
    r.ok = reader(
        [&](const httplib::MultipartFormData& part) {
          // Too many parts stop the reading without setting tooLarge, so the client is told 400
          // and not 413.
          if (r.parts.size() >= kMaxParts || !count(kPartOverhead + part.name.size())) return false;
          // The part starts empty; its bytes arrive through the second callback, which appends to
          // the latest part.
          r.parts.push_back(FormPart{part.name, part.filename, part.content_type, {}});
          return true;
        },
        [&](const char* data, size_t n) {
          // Without a part begun there is no back() to append to.
          if (r.parts.empty() || !count(n)) return false;
          r.parts.back().bytes.append(data, n);
          return true;
        });
  } else {
    r.ok = reader([&](const char* data, size_t n) {
      if (!count(n)) return false;
      r.body.append(data, n);
      return true;
    });
  }
  // A Content-Length beyond the limit is refused by the HTTP layer before any byte is read.
  r.tooLarge = r.tooLarge || res.status == 413;
  r.ok = r.ok && !r.tooLarge;
  return r;
}

void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  // What is left of a refused body is not read: the client is told not to go on with this
  // connection.
  res.set_header("Connection", "close");
  res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// An ELF file's build id and what it can serve; nullopt when it is no ELF file with a build id.
struct ElfKind {
  std::string buildId;
  bool debugInfo = false;
  bool executable = false;
};
// libelf reads the caller's buffer in place, so `bytes` must stay unchanged until elf_end. It is
// not const because elf_memory takes a plain char pointer.
std::optional<ElfKind> inspectElf(std::string& bytes) {
  // libelf wants this call before any other; without it elf_memory fails.
  elf_version(EV_CURRENT);
  Elf* elf = elf_memory(bytes.data(), bytes.size());
  if (elf == nullptr) return std::nullopt;
  std::optional<ElfKind> kind;
  // elf_memory also gives a handle for archives and for data it does not recognise.
  if (elf_kind(elf) == ELF_K_ELF) {
    const void* id = nullptr;
    const ssize_t length = dwelf_elf_gnu_build_id(elf, &id);
    // The length is 0 without an id and negative on an error. 64 bytes become 128 digits, the
    // longest id isBuildId accepts.
    if (length > 0 && length <= 64) {
      kind.emplace();
      static const char kDigits[] = "0123456789abcdef";
      for (ssize_t i = 0; i < length; ++i) {
        // `id` points into the ELF data, so it is turned into text before elf_end. A byte 0xa7
        // gives "a" and then "7".
        const auto byte = static_cast<const unsigned char*>(id)[i];
        kind->buildId += kDigits[byte >> 4];
        kind->buildId += kDigits[byte & 15];
      }
      size_t names = 0;
      // When the section names cannot be found, the id is kept with both flags false, and
      // debugFile refuses the file for having nothing to serve.
      if (elf_getshdrstrndx(elf, &names) == 0) {
        // Passing nullptr asks for the first section, and each section leads to the next.
        for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
          GElf_Shdr header;
          if (gelf_getshdr(section, &header) == nullptr) continue;
          const char* name = elf_strptr(elf, names, header.sh_name);
          // NOBITS sections have a header but no bytes in the file, so their name alone proves
          // nothing.
          if (name == nullptr || header.sh_type == SHT_NOBITS || header.sh_size == 0) continue;
          if (std::strcmp(name, ".debug_info") == 0) kind->debugInfo = true;
          // A split debug file keeps .text as NOBITS; the code is what gdb's /executable wants.
          if (std::strcmp(name, ".text") == 0) kind->executable = true;
        }
      }
    }
  }
  // Frees the handle only; the buffer stays the caller's.
  elf_end(elf);
  return kind;
}

// Compares in a time that tells nothing of where a guess goes wrong.
bool sameText(const std::string& given, const std::string& expected) {
  // A difference in length settles the result at once, but the loop still runs over the whole
  // expected text.
  unsigned char differ = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Past the end of a shorter guess a zero stands in, so nothing is read out of bounds. |= keeps
    // every earlier difference.
    differ |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  }
  return differ == 0;
}

// Takes whole bytes in lower case only, so the caller must lower the text first. An id that goes
// on to become a file path thus holds nothing but hex digits.
bool isBuildId(const std::string& text) {
  return text.size() >= 4 && text.size() <= 128 && text.size() % 2 == 0 &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A file that cannot be opened gives "", the same as an empty one; parseOptions reports both with
// one message.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A file name for Content-Disposition: the upload's name reduced to harmless characters.
std::string downloadName(const std::string& name, const std::string& fallback) {
  // Quotes, line ends and every other unlisted byte become "_", so the name cannot end the quoted
  // header value early. "logs/my file.txt" gives "my_file.txt". The cast is needed because isalnum
  // is undefined for negative values.
  std::string out;
  for (char c : name.substr(name.rfind('/') + 1)) {
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c
                                                                                           : '_';
  }
  // A leading dot would make a hidden file or "..", so the fallback is used instead.
  if (out.empty() || out[0] == '.') out = fallback;
  return out.substr(0, 120);
}

// Names and groups crashes on one thread of its own, one at a time, so an upload's answer never
// waits for debug files to be fetched.
class Processor {
 public:
  explicit Processor(Storage& storage)
      : storage_(storage), finder_({storage.debugFolder()}, "", false) {
    // Started in the body, when all members exist, since run uses the lock and the queue at once.
    thread_ = std::thread([this] { run(); });
  }
  // Waits for the crash in hand to finish and drops the ids still queued. Those never processed
  // come back through unprocessed() at the next start.
  ~Processor() {
    {
      // Setting the flag under the lock keeps it from falling between the worker's test and its
      // sleep, where the wake-up would be lost.
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void add(int64_t id) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // An id already waiting is not queued twice, since one run will see whatever is stored by
      // then.
      if (!queued_.insert(id).second) return;
      queue_.push_back(id);
    }
    wake_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      int64_t id = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition covers both false wake-ups and ids added before the wait began.
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Stopping goes before waiting ids, so the end does not depend on the length of the queue.
        if (stop_) return;
        id = queue_.front();
        queue_.pop_front();
        // Removed before the work starts, not after. A debug file that arrives while this crash is
        // being processed can then queue it again, and the second run finds the file.
        queued_.erase(id);
      }
      // Runs without the lock, so add returns at once however long a crash takes.
      processOne(id);
    }
  }
  void processOne(int64_t id) {
    const auto crash = storage_.crash(id);
    if (!crash) return;
    CrashFiles files;
    for (const auto& f : crash->files) {
      // Picks where each kind of file goes. Other kinds get no slot: they can be downloaded but
      // play no part in naming.
      std::optional<std::string>* slot = f.kind == "report"     ? &files.report
                                         : f.kind == "minidump" ? &files.minidump
                                         : f.kind == "event"    ? &files.event
                                         : f.kind == "images"   ? &files.imageRecord
                                                                : nullptr;
      // The first readable file of a kind is used; later ones are not even read.
      if (slot != nullptr && !*slot) *slot = storage_.readFile(f.hash);
    }
    Processed result;
    // An exception that left the thread's function would end the whole process.
    try {
      result = process(files, finder_);
    } catch (const std::exception& error) {
      // An upload no reader foresaw still gets a group, and the server goes on.
      std::fprintf(stderr, "zcr-collector: crash %lld cannot be processed: %s\n",
                   static_cast<long long>(id), error.what());
      result = Processed{};
      result.signature = "(not processed)";
    }
    if (!storage_.setProcessed(id, result.signature, result.threads, result.missingBuildIds)) {
      std::fprintf(stderr, "zcr-collector: crash %lld could not be stored as processed\n",
                   static_cast<long long>(id));
    }
  }

  // Only a reference, so the Storage must outlive this object; runServer creates it first and so
  // destroys it last.
  Storage& storage_;
  // Used by the worker thread alone, so it needs no lock.
  symbolicate::DebugFinder finder_;
  // Guards queue_, queued_ and stop_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<int64_t> queue_;
  // The same ids as queue_, kept as a set to spot repeats; the two must change together.
  std::set<int64_t> queued_;
  bool stop_ = false;
  std::thread thread_;
};

// Holds only references, as handlers for several requests may run at the same time; whatever they
// change is in the Storage or the Processor.
class Server {
 public:
  Server(const Options& options, Storage& storage, Processor& processor)
      : options_(options), storage_(storage), processor_(processor) {}

  // The handlers capture `this`, so this object must live as long as `http` answers requests.
  void routes(httplib::Server& http) {
    // Taking a ContentReader leaves the body unread until the handler asks for it. That lets the
    // routes count bytes as they come and refuse a request before reading it.
    http.Post("/submit", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { submit(req, res, reader); });
    http.Post(R"(/api/([A-Za-z0-9_-]{1,64})/envelope/?)",
              [this](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { envelope(req, res, reader); });
    http.Post("/api/debug-files", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
      debugFile(req, res, reader);
    });
    http.Get(R"(/buildid/([0-9a-fA-F]+)/(debuginfo|executable))",
             [this](const httplib::Request& req, httplib::Response& res) { buildId(req, res); });
    http.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      html(res, groupsPage(storage_.groups()));
    });
    // 18 digits always fit an int64_t, whose largest value has 19, so stoll cannot throw here.
    http.Get(R"(/groups/(\d{1,18}))", [this](const httplib::Request& req, httplib::Response& res) {
      const auto group = storage_.group(std::stoll(req.matches[1]));
      if (!group) return missing(res, "No such group.");
      const int64_t offset = number(req, "offset", 0);
      html(res, groupPage(*group, storage_.crashesOf(group->id, kCrashesPerPage, offset), offset));
    });
    http.Get(R"(/crashes/(\d{1,18}))", [this](const httplib::Request& req, httplib::Response& res) {
      const auto crash = storage_.crash(std::stoll(req.matches[1]));
      if (!crash) return missing(res, "No such crash.");
      html(res, crashPage(*crash));
    });
    http.Get(R"(/crashes/(\d{1,18})/files/(\d{1,4}))",
             [this](const httplib::Request& req, httplib::Response& res) { download(req, res); });
    http.Get("/api/groups", [this](const httplib::Request&, httplib::Response& res) {
      Json list = Json::array();
      for (const auto& g : storage_.groups()) list.push_back(groupJson(g));
      json(res, list);
    });
    http.Get("/api/crashes", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string group = req.get_param_value("group");
      // Does by hand what the patterns of the other routes do: stoll would throw on an empty text,
      // on letters or on a number too long.
      if (group.empty() || group.size() > 18 ||
          group.find_first_not_of("0123456789") != std::string::npos) {
        res.status = 400;
        return json(res, {{"error", "group=ID is required"}});
      }
      Json list = Json::array();
      // A request may lower the page size but not raise it: limit=50 gives 50, limit=1000 gives
      // 200, and limit=abc falls back to 200.
      const int64_t limit = std::min(number(req, "limit", kCrashesPerPage), kCrashesPerPage);
      for (const auto& c : storage_.crashesOf(std::stoll(group), limit, number(req, "offset", 0))) {
        list.push_back(crashSummaryJson(c));
      }
      json(res, list);
    });
    http.Get(R"(/api/crashes/(\d{1,18}))",
             [this](const httplib::Request& req, httplib::Response& res) {
               const auto crash = storage_.crash(std::stoll(req.matches[1]));
               if (!crash) {
                 res.status = 404;
                 return json(res, {{"error", "no such crash"}});
               }
               json(res, crashJson(*crash));
             });
  }

 private:
  // A query parameter's whole number, `otherwise` when it is missing or no such number.
  static int64_t number(const httplib::Request& req, const char* name, int64_t otherwise) {
    // A sign is no digit, so "-5" gives `otherwise` and the result of a parsed text is never
    // negative. Twelve digits keep stoll within range.
    const std::string text = req.get_param_value(name);
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
      return otherwise;
    }
    return std::stoll(text);
  }
  static void html(httplib::Response& res, const std::string& page) {
    // Uploads are hostile: the page runs no script and loads nothing.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                   "form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(page, "text/html; charset=utf-8");
  }
  static void missing(httplib::Response& res, const std::string& what) {
    res.status = 404;
    html(res, notFoundPage(what));
  }
  static void json(httplib::Response& res, const Json& value) {
    res.set_header("X-Content-Type-Options", "nosniff");
    // Text from uploads may be broken UTF-8, on which dump throws by default; `replace` puts the
    // replacement character there instead. The -1 asks for compact output.
    res.set_content(value.dump(-1, ' ', false, Json::error_handler_t::replace),
                    "application/json");
  }

  void submit(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader) {
    if (!req.is_multipart_form_data()) return refuse(res, 400, "expected multipart/form-data");
    Received body = receive(req, reader, options_.maxUpload, res);
    // Asked before ok, because an upload that is too large also has ok false and would be answered
    // with 400.
    if (body.tooLarge) return refuse(res, 413, "the upload is larger than the server takes");
    if (!body.ok) return refuse(res, 400, "the form cannot be read");
    std::string problem;
    auto upload = formUpload(body.parts, problem);
    if (!upload) return refuse(res, 400, problem);
    store(*upload, res, false);
  }

  void envelope(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
    // receive would put a form into parts and leave body empty, so a form is turned away first.
    if (req.is_multipart_form_data()) return refuse(res, 400, "expected an envelope");
    Received body = receive(req, reader, options_.maxUpload, res);
    if (body.tooLarge) return refuse(res, 413, "the envelope is larger than the server takes");
    if (!body.ok) return refuse(res, 400, "the envelope cannot be read");
    std::string problem;
    auto upload = envelopeUpload(body.body, req.matches[1], problem);
    if (!upload) return refuse(res, 400, problem);
    store(*upload, res, true);
  }

  // Files first (each synced under its hash), then the row in one transaction: once answered
  // 200, the crash is on the disk whole.
  void store(Upload& upload, httplib::Response& res, bool envelope) {
    NewCrash& crash = upload.crash;
    if (crash.reportId.empty()) {
      // Without an id, identical bytes are one crash.
      std::string all;
      // Joins the 64-digit hashes in the order of the files and hashes the result; 32 digits of
      // that become the id. Names and kinds do not count, nor does the image record, which is
      // added to the files only later. The same files in another order make another id.
      for (const auto& f : upload.files) all += sha256Hex(f.bytes);
      crash.reportId = sha256Hex(all).substr(0, 32);
    }
    // A repeated upload gets the same answer as the first, so a client that missed the answer can
    // simply send again.
    const auto answer = [&] {
      res.status = 200;
      if (envelope) {
        res.set_content(envelopeAnswer(crash.reportId), "application/json");
      } else {
        res.set_content(formAnswer(crash.reportId), "text/plain");
      }
    };
    // Spares writing the files of a crash already stored. It does not settle the matter: two
    // requests with the same id may both get past it, and addCrash then tells through `existed`
    // which came second.
    if (storage_.crashIdOf(crash.reportId)) return answer();
    if (upload.imageRecord) {
      // The record becomes a file of kind "images", which processOne reads back. It is moved out,
      // so upload.imageRecord must not be used after this.
      upload.files.push_back(UploadFile{"images", "images.json", "application/json",
                                        std::move(*upload.imageRecord)});
    }
    for (const auto& f : upload.files) {
      const auto hash = storage_.putFile(f.bytes);
      // Leaves before the row is added, so no crash is recorded with a file that was not stored.
      if (!hash) return refuse(res, 503, "the server cannot store the upload now");
      crash.files.push_back(StoredFile{f.kind, f.name, f.contentType, *hash, f.bytes.size()});
    }
    crash.receivedAtMs = nowMs();
    bool existed = false;
    const auto id = storage_.addCrash(crash, existed);
    if (!id) return refuse(res, 503, "the server cannot store the upload now");
    // A crash that already existed was queued by the request that added it.
    if (!existed) processor_.add(*id);
    answer();
  }

  void debugFile(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) {
    // Checked before the body is read, so a request without the token costs no upload. The whole
    // header value is compared, with "Bearer " in front.
    if (!options_.debugToken.empty() &&
        !sameText(req.get_header_value("Authorization"), "Bearer " + options_.debugToken)) {
      return refuse(res, 401, "a debug file needs the server's token (Authorization: Bearer)");
    }
    if (req.is_multipart_form_data()) return refuse(res, 400, "send the ELF file as the body");
    Received body = receive(req, reader, options_.maxUpload, res);
    if (body.tooLarge) return refuse(res, 413, "the file is larger than the server takes");
    if (!body.ok) return refuse(res, 400, "the file cannot be read");
    const auto kind = inspectElf(body.body);
    if (!kind) return refuse(res, 400, "not an ELF file with a build id");
    if (!kind->debugInfo && !kind->executable) {
      return refuse(res, 400, "the ELF file has neither debug information nor code");
    }
    // Must come before the crashes are queued: the worker may start on them at once and has to
    // find the file.
    if (!storage_.addDebugFile(kind->buildId, body.body, kind->debugInfo, kind->executable)) {
      return refuse(res, 503, "the server cannot store the file now");
    }
    // Finds crashes by the build ids that process listed as missing. The number answered is how
    // many were queued, not how many are done.
    const auto renamed = storage_.crashesMissing(kind->buildId);
    for (const int64_t id : renamed) processor_.add(id);
    json(res, {{"buildId", kind->buildId},
               {"debugInfo", kind->debugInfo},
               {"executable", kind->executable},
               {"crashesNamedAgain", renamed.size()}});
  }

  void buildId(const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    // Ids are stored in lower case, as inspectElf writes them, while the address may use capitals.
    for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool wantsDebugInfo = req.matches[2] == "debuginfo";
    // The route takes any run of hex digits, so an id of odd length such as "abc" is sorted out
    // here and answered with 404.
    const auto row = isBuildId(id) ? storage_.debugFile(id) : std::nullopt;
    // One id may have only one of the two files, so the row alone is not enough.
    if (!row || (wantsDebugInfo ? !row->debugInfo : !row->executable)) {
      res.status = 404;
      return res.set_content("not found\n", "text/plain");
    }
    const std::string path =
        wantsDebugInfo ? storage_.debugInfoPath(id) : storage_.executablePath(id);
    res.set_content(readWhole(path), "application/octet-stream");
  }

  void download(const httplib::Request& req, httplib::Response& res) {
    const auto crash = storage_.crash(std::stoll(req.matches[1]));
    const size_t index = std::stoul(req.matches[2]);
    // The crash is tested first, since files can be counted only when there is one. The index is
    // the file's place in crash->files, from 0.
    if (!crash || index >= crash->files.size()) return missing(res, "No such file.");
    const StoredFile& f = crash->files[index];
    const auto bytes = storage_.readFile(f.hash);
    if (!bytes) return missing(res, "The file is gone from the store.");
    // Used only when the upload's own name leaves nothing usable.
    const std::string fallback = crash->reportId + (f.kind == "minidump" ? ".dmp" : ".txt");
    res.set_header("Content-Disposition",
                   "attachment; filename=\"" + downloadName(f.name, fallback) + "\"");
    res.set_header("X-Content-Type-Options", "nosniff");
    // Served as bytes whatever the upload claimed, so no browser renders them.
    res.set_content(*bytes, "application/octet-stream");
  }

  // Belongs to runServer, which must keep it until the server has stopped.
  const Options& options_;
  Storage& storage_;
  Processor& processor_;
};

// Every option takes a value, so one that stands last without it matches no branch and is reported
// as unknown. A repeated option overwrites the earlier one. On failure `o` may be partly filled.
bool parseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--data" && hasValue) {
      o.data = args[++i];
    } else if (arg == "--listen" && hasValue) {
      const std::string value = args[++i];
      // The last colon splits, because an IPv6 host has colons of its own: "[::1]:8790" gives
      // "[::1]" and "8790".
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0) {
        error = "--listen takes HOST:PORT";
        return false;
      }
      o.host = value.substr(0, colon);
      // The brackets belong to the notation and not to the address to bind.
      if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') {
        o.host = o.host.substr(1, o.host.size() - 2);
      }
      const std::string port = value.substr(colon + 1);
      // Length and digits are tested before stoi, which could throw otherwise. "70000" passes
      // those tests and fails the last. Port 0 is allowed and means any free port.
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(port) > 65535) {
        error = "--listen: the port is no number from 0 to 65535";
        return false;
      }
      o.port = std::stoi(port);
    } else if (arg == "--port-file" && hasValue) {
      o.portFile = args[++i];
    } else if (arg == "--max-upload-mb" && hasValue) {
      const std::string value = args[++i];
      if (value.empty() || value.size() > 6 ||
          value.find_first_not_of("0123456789") != std::string::npos || std::stoul(value) == 0) {
        error = "--max-upload-mb takes a whole number of megabytes";
        return false;
      }
      // Megabytes to bytes: 64 becomes 67108864.
      o.maxUpload = std::stoul(value) << 20;
    } else if (arg == "--debug-files-token-file" && hasValue) {
      // A file, so the token shows in no process list.
      std::string token = readWhole(args[++i]);
      // Editors and echo leave a line end, which would never match the token in a header.
      while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
        token.pop_back();
      }
      // An empty token would switch the check off, so an empty file must stop the start instead.
      if (token.empty()) {
        error = "--debug-files-token-file: the file is missing or empty";
        return false;
      }
      o.debugToken = token;
    } else {
      error = "unknown argument " + arg;
      return false;
    }
  }
  if (o.data.empty()) {
    error = "--data DIR is required";
    return false;
  }
  return true;
}

}  // namespace

// Returns 2 for wrong arguments, 1 when the storage or the port cannot be had or listening fails,
// and 0 after an ending signal. The locals are destroyed in reverse order, so the Processor stops
// its thread while the Storage still exists.
int runServer(const std::vector<std::string>& arguments) {
  Options options;
  std::string error;
  if (!parseOptions(arguments, options, error)) {
    std::fprintf(stderr, "zcr-collector: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  // The signals that end the server are taken by one thread; the others never see them.
  sigset_t endingSignals;
  // New threads inherit the mask, so this must come before the Processor starts the first one. An
  // unblocked thread would let SIGTERM end the process at once.
  sigemptyset(&endingSignals);
  sigaddset(&endingSignals, SIGTERM);
  sigaddset(&endingSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &endingSignals, nullptr);
  // Writing to a connection the client has closed would otherwise kill the process.
  signal(SIGPIPE, SIG_IGN);

  auto storage = Storage::open(options.data, error);
  if (!storage) {
    std::fprintf(stderr, "zcr-collector: %s\n", error.c_str());
    return 1;
  }
  Processor processor(*storage);
  // Crashes received before an end, never processed.
  for (const int64_t id : storage->unprocessed()) processor.add(id);

  httplib::Server http;
  // Counted again after decompression by each route.
  http.set_payload_max_length(options.maxUpload);
  Server server(options, *storage, processor);
  server.routes(http);

  int port = options.port;
  // The system picks the port, and the number it chose is what the port file and the printed line
  // show.
  if (port == 0) {
    port = http.bind_to_any_port(options.host);
  } else if (!http.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "zcr-collector: cannot listen on %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  if (!isLoopback(options.host)) {
    std::fprintf(stderr,
                 "zcr-collector: listening on %s, beyond this machine: the server has no TLS; "
                 "put it behind a reverse proxy\n",
                 options.host.c_str());
  }
  // An IPv6 address needs its brackets back to stand before a port in a URL.
  const std::string shownHost =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  if (!options.portFile.empty()) {
    // Written aside and then renamed, so a script waiting for the file never reads it half
    // written. The unnamed stream is closed at the end of its statement, before the rename.
    const std::string temporary = options.portFile + ".tmp";
    std::ofstream(temporary) << port << "\n";
    std::rename(temporary.c_str(), options.portFile.c_str());
  }
  std::printf("listening on http://%s:%d\n", shownHost.c_str(), port);
  // Output to a pipe is buffered, and a parent process waiting for this line would not see it.
  std::fflush(stdout);

  // Written by the signal thread and read by this one, hence atomic.
  std::atomic<bool> ending{false};
  std::thread ender([&] {
    int signal = 0;
    // sigwait needs the signals blocked in its thread, which this one has inherited.
    sigwait(&endingSignals, &signal);
    // Set before stop, so that it is already true when listening returns because of the signal.
    ending = true;
    http.stop();
  });
  // Blocks here, serving requests, until stop is called or listening fails.
  const bool served = http.listen_after_bind();
  // Listening that fails on its own leaves the signal thread to be woken.
  if (!ending) pthread_kill(ender.native_handle(), SIGTERM);
  // The thread uses locals of this function, and destroying a thread not yet joined would end the
  // process.
  ender.join();
  return served || ending ? 0 : 1;
}

}  // namespace collector
