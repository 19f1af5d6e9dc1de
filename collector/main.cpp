// zcr-collector: the crash server (--data, collector/Server.h), or with --store the tests'
// recording server on 127.0.0.1. The recording server takes a Sentry envelope at
// /api/<project>/envelope/ and a multipart form at any other path (gzip bodies included), stores
// each upload in a folder of its own and answers an id.
//
//   zcr-collector --data DIR [--listen HOST:PORT] ...    (see collector/Server.h)
//   zcr-collector --store <folder> [--port N] [--port-file <file>]
//                 [--answers 503,503,200] [--retry-after <seconds>] [--location <url>]
//
// --port 0 (the default) takes a free port; the port is printed on the first line of standard
// output ("listening on 127.0.0.1:<port>") and written to --port-file. --answers gives the status
// of each upload in turn, the last one repeating (default 200); a 503 or 429 carries Retry-After
// when --retry-after is given, a 3xx carries Location: <url> when --location is given. Each
// upload is stored as <store>/<n>/ (n counts from 1):
//   request.json   method, path, headers, the received and the decoded size, the answer and
//                  when it came (receivedAtMs, milliseconds since 1970)
//   body           the decoded body
//   fields.json    multipart: the text fields; envelope: the envelope header
//   files/<field>  multipart: each file part (its file name in request.json)
//   items/<i>-<type>[-<file name>]   envelope: each item's payload
// The folder is written whole under a name starting with "." and renamed into place, so a
// reader never sees half an upload. Started again on a store, it numbers on from what is there.
// A body larger than 256 MiB once decompressed is answered 413 and not stored. A resend of a
// report id already answered 200 is recorded (request.json, fields.json, "resendOf": the first
// upload's number) without its files, and answered as the first was.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "collector/Intake.h"
#include "collector/Server.h"

using Json = nlohmann::json;

namespace {

struct Settings {
  std::string store;
  int port = 0;
  std::string portFile;
  std::vector<int> answers{200};
  int retryAfter = -1;
  std::string location;
};

std::mutex storeMutex;
int uploads = 0;
// Report ids answered 200, with the upload that stored each.
std::map<std::string, int> answered;
constexpr size_t kMaxDecoded = size_t{256} << 20;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// Stored names must stay inside the upload's folder.
std::string safeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    out +=
        (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  }
  if (out.empty() || out[0] == '.') out = "_" + out;
  return out.substr(0, 120);
}

std::vector<int> parseAnswers(const std::string& text) {
  std::vector<int> answers;
  size_t from = 0;
  while (from <= text.size()) {
    const auto comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? comma : comma - from);
    if (!item.empty()) answers.push_back(std::atoi(item.c_str()));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (answers.empty()) answers.push_back(200);
  return answers;
}

void handle(const Settings& settings, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> guard(storeMutex);
  const int number = ++uploads;
  const int status =
      settings
          .answers[std::min<size_t>(static_cast<size_t>(number - 1), settings.answers.size() - 1)];
  const bool envelope = req.path.rfind("/api/", 0) == 0 && req.path.size() > 10 &&
                        req.path.compare(req.path.size() - 10, 10, "/envelope/") == 0;
  const std::string folder = settings.store + "/" + std::to_string(number);
  const std::string temporary = settings.store + "/." + std::to_string(number);
  mkdir(temporary.c_str(), 0755);

  Json request = {{"method", req.method},
                  {"path", req.path},
                  {"protocol", envelope ? "envelope" : "multipart"}};
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[lower] = value;
  }
  request["headers"] = headers;
  request["receivedBytes"] =
      headers.contains("content-length")
          ? Json(std::atoll(headers["content-length"].get<std::string>().c_str()))
          : Json(nullptr);
  std::string id;
  if (envelope) {
    writeFile(temporary + "/body", req.body);
    request["decodedBytes"] = req.body.size();
    Json header;
    std::vector<std::pair<Json, std::string>> items;
    if (collector::splitEnvelope(req.body, header, items)) {
      mkdir((temporary + "/items").c_str(), 0755);
      writeFile(temporary + "/fields.json", header.dump(2));
      Json list = Json::array();
      for (size_t i = 0; i < items.size(); ++i) {
        const std::string type = items[i].first.value("type", "unknown");
        std::string name = std::to_string(i) + "-" + safeName(type);
        if (items[i].first.contains("filename") && items[i].first["filename"].is_string()) {
          name += "-" + safeName(items[i].first["filename"].get<std::string>());
        }
        writeFile(temporary + "/items/" + name, items[i].second);
        list.push_back({{"header", items[i].first}, {"file", "items/" + name}});
      }
      request["items"] = list;
      id = header.value("event_id", "");
    } else {
      request["malformed"] = true;
    }
  } else {
    Json fields = Json::object();
    Json files = Json::object();
    mkdir((temporary + "/files").c_str(), 0755);
    size_t decoded = req.body.size();
    for (const auto& [name, part] : req.files) {
      decoded += part.content.size();
      if (part.filename.empty()) {
        fields[name] = part.content;
      } else {
        std::string stored = safeName(name);
        for (int n = 2; files.contains(stored); ++n)
          stored = safeName(name) + "-" + std::to_string(n);
        writeFile(temporary + "/files/" + stored, part.content);
        files[stored] = {{"field", name},
                         {"filename", part.filename},
                         {"contentType", part.content_type},
                         {"size", part.content.size()}};
      }
    }
    writeFile(temporary + "/body", req.body);
    writeFile(temporary + "/fields.json", fields.dump(2));
    request["files"] = files;
    request["decodedBytes"] = decoded;
    id = fields.value("report_id", "");
  }
  const auto first = id.empty() ? answered.end() : answered.find(id);
  if (first != answered.end()) {
    request["resendOf"] = first->second;
    // Stored once: the resend's files are not kept again.
    for (const char* kept : {"/body", "/files", "/items"}) {
      std::filesystem::remove_all(temporary + kept);
    }
  }
  request["reportId"] = id;
  request["status"] = status;
  if (status == 200 && first == answered.end() && !id.empty()) answered[id] = number;
  request["receivedAtMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  if (status == 200) {
    const std::string answer = envelope ? Json{{"id", id}}.dump() : "CrashID=bp-" + id + "\n";
    res.set_content(answer, envelope ? "application/json" : "text/plain");
    request["answer"] = answer;
  } else {
    res.status = status;
    if (settings.retryAfter >= 0 && (status == 503 || status == 429)) {
      res.set_header("Retry-After", std::to_string(settings.retryAfter));
    }
    if (!settings.location.empty() && status >= 300 && status < 400) {
      res.set_header("Location", settings.location);
    }
    res.set_content("refused for the test\n", "text/plain");
  }
  res.status = status;
  writeFile(temporary + "/request.json", request.dump(2));
  rename(temporary.c_str(), folder.c_str());
  std::printf("upload %d: %s %s -> %d\n", number, req.method.c_str(), req.path.c_str(), status);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (std::find(arguments.begin(), arguments.end(), "--data") != arguments.end()) {
    return collector::runServer(arguments);
  }
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--store" && hasValue)
      settings.store = argv[++i];
    else if (arg == "--port" && hasValue)
      settings.port = std::atoi(argv[++i]);
    else if (arg == "--port-file" && hasValue)
      settings.portFile = argv[++i];
    else if (arg == "--answers" && hasValue)
      settings.answers = parseAnswers(argv[++i]);
    else if (arg == "--retry-after" && hasValue)
      settings.retryAfter = std::atoi(argv[++i]);
    else if (arg == "--location" && hasValue)
      settings.location = argv[++i];
    else if (arg == "--help") {
      std::printf(
          "usage: zcr-collector --data DIR [--listen HOST:PORT] ...   (the crash server)\n"
          "       zcr-collector --store <folder> [--port N] [--port-file <file>]\n"
          "                     [--answers 503,503,200] [--retry-after <seconds>] [--location <url>]\n"
          "With --store, a recording server on 127.0.0.1: Sentry envelopes at\n"
          "/api/<project>/envelope/, the multipart form at any other path; each upload is stored\n"
          "in <folder>/<n>/.\n");
      return 0;
    } else {
      std::fprintf(stderr, "zcr-collector: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (settings.store.empty()) {
    std::fprintf(stderr, "zcr-collector: --store <folder> is required\n");
    return 2;
  }
  mkdir(settings.store.c_str(), 0755);
  // A collector started again on the same store numbers on from the uploads already there.
  if (DIR* dir = opendir(settings.store.c_str())) {
    while (const dirent* item = readdir(dir)) {
      const std::string name = item->d_name;
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
          name.size() < 9) {
        uploads = std::max(uploads, std::atoi(name.c_str()));
        const Json earlier = Json::parse(
            readWhole(settings.store + "/" + name + "/request.json"), nullptr, false);
        if (earlier.is_object() && earlier.value("status", 0) == 200 &&
            !earlier.contains("resendOf") && !earlier.value("reportId", "").empty()) {
          const int number = std::atoi(name.c_str());
          auto& kept = answered[earlier["reportId"].get<std::string>()];
          kept = kept == 0 ? number : std::min(kept, number);
        }
      }
    }
    closedir(dir);
  }
  httplib::Server server;
  server.set_payload_max_length(kMaxDecoded);
  // The body is read here, so that its size is counted after decompression.
  const auto handler = [&](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    httplib::Request whole = req;
    size_t decoded = 0;
    bool tooLarge = false;
    auto count = [&](size_t n) {
      decoded += n;
      tooLarge = tooLarge || decoded > kMaxDecoded;
      return !tooLarge;
    };
    bool read = false;
    if (req.is_multipart_form_data()) {
      // Parts arrive in order: content belongs to the part whose header came last.
      auto lastPart = whole.files.end();
      read = reader(
          [&](const httplib::MultipartFormData& part) {
            lastPart = whole.files.emplace(part.name, part);
            return count(part.name.size() + part.filename.size() + 256);
          },
          [&](const char* data, size_t n) {
            if (lastPart == whole.files.end() || !count(n)) return false;
            lastPart->second.content.append(data, n);
            return true;
          });
    } else {
      read = reader([&](const char* data, size_t n) {
        if (!count(n)) return false;
        whole.body.append(data, n);
        return true;
      });
    }
    if (tooLarge || !read) {
      res.status = tooLarge ? 413 : 400;
      res.set_header("Connection", "close");
      res.set_content(tooLarge ? "too large once decompressed\n" : "unreadable body\n",
                      "text/plain");
      std::printf("upload refused: %s %s -> %d\n", req.method.c_str(), req.path.c_str(),
                  res.status);
      std::fflush(stdout);
      return;
    }
    handle(settings, whole, res);
  };
  server.Post(R"(/.*)", handler);
  server.Put(R"(/.*)", handler);
  int port = settings.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "zcr-collector: cannot listen on 127.0.0.1:%d\n", settings.port);
    return 1;
  }
  if (!settings.portFile.empty()) {
    const std::string temporary = settings.portFile + ".tmp";
    writeFile(temporary, std::to_string(port) + "\n");
    rename(temporary.c_str(), settings.portFile.c_str());
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
