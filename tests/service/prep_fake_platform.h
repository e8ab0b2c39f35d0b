// A stand-in for the platform's storage and application services, for the preparation
// tests: presign, multipart upload (files kept by their relative names) and binding, on a
// real HTTP server on the loopback. Records what it received; the binding reply can be
// scripted.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "models/record.h"
#include "testing/local_http_server.h"

namespace orvalo::preptest {

// An upload takes two requests: presign creates an Upload entry and answers with a URL ending in
// its number, and the request to that URL fills the same entry. Handle works under mu_ and the
// accessors copy under the same lock, so a test may look at the records while the server runs.
class FakePlatform {
 public:
  // The handler keeps this, so the object must not move; the mutex member already rules out
  // copying and moving. The state Handle uses is constructed before the server, which is declared
  // after it.
  FakePlatform() : server_([this](const testing::HttpRequest& r) { return Handle(r); }) {}

  // The platform address as the settings give it (paths are appended without separator).
  std::string BaseURL() const { return server_.url() + "/"; }

  // After the presign request only presign is set; the other fields stay empty until the upload
  // itself arrives.
  struct Upload {
    Json presign;                    // the presign request
    std::string authorization;       // of the upload request
    std::vector<std::string> paths;  // relative paths of the file parts, in order
    // Keyed by relative path, so a path sent twice is listed twice in paths but keeps only its
    // last content here.
    std::map<std::string, std::string> contents;
    std::string info;  // the "info" text field, if sent
  };
  std::vector<Upload> Uploads() const {
    std::lock_guard<std::mutex> l(mu_);
    return uploads_;
  }
  std::vector<Json> Bindings() const {
    std::lock_guard<std::mutex> l(mu_);
    return bindings_;
  }
  // Entry i belongs to entry i of Bindings, as both lists grow together under the lock.
  std::vector<std::string> BindAuthorizations() const {
    std::lock_guard<std::mutex> l(mu_);
    return bind_auth_;
  }

  // Scripted binding reply: status and body; an empty body means the normal success reply
  // holding the next binding id (5001, 5002, ...).
  void SetBindReply(int status, std::string reason, std::string body) {
    // The setting applies to later requests until it is changed. Status and reason are also used
    // when the body is empty and the normal reply is built.
    std::lock_guard<std::mutex> l(mu_);
    bind_status_ = status;
    bind_reason_ = std::move(reason);
    bind_body_ = std::move(body);
  }
  // Scripted upload reply body (replaces the well-formed one).
  void SetUploadReply(std::string body) {
    // The upload is still parsed and recorded; only the answer changes. An empty string brings
    // back the generated reply.
    std::lock_guard<std::mutex> l(mu_);
    upload_body_ = std::move(body);
  }

 private:
  // BaseURL ends in a slash, so a path appended with its own leading slash arrives doubled:
  // "//wuq/v2" becomes "/wuq/v2" and matches the routes.
  static std::string Collapse(const std::string& path) {
    std::string out;
    for (char c : path) {
      if (c == '/' && !out.empty() && out.back() == '/') continue;
      out.push_back(c);
    }
    return out;
  }

  // Turns "a%20b" into "a b". A percent sign with fewer than two characters after it is kept as it
  // is; otherwise those two are expected to be hex digits.
  static std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

  // The leading space in the key keeps a search for name from matching inside filename. A missing
  // parameter gives an empty string.
  static std::string Param(const std::string& header, const std::string& name) {
    std::string key = " " + name + "=\"";
    size_t p = header.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return header.substr(p, header.find('"', p) - p);
  }

  testing::HttpResponse Handle(const testing::HttpRequest& r) {
    const std::string path = Collapse(r.path);
    // Held for the whole request, which is why ParseMultipart can fill the entry without locking.
    std::lock_guard<std::mutex> l(mu_);
    if (path == "/wuq/v2/storage/presign") {
      Upload u;
      // With exceptions switched off, a body that is not valid JSON is recorded as a discarded
      // value.
      u.presign = Json::parse(r.body, nullptr, false);
      uploads_.push_back(u);
      // The size is taken after the push, so the first presign gets /upload/1 and the handler
      // below subtracts 1 to find the entry.
      const std::string url = server_.url() + "/upload/" + std::to_string(uploads_.size());
      return testing::HttpResponse::Json(R"({"code":"OK","message":"","data":{"presignUrl":")" +
                                         url + R"("}})");
    }
    if (path.rfind("/upload/", 0) == 0) {
      size_t n = std::stoul(path.substr(8));
      // A number that was never handed out makes at() throw instead of reaching outside the list.
      Upload& u = uploads_.at(n - 1);
      u.authorization = r.Header("Authorization");
      ParseMultipart(r, u);
      if (!upload_body_.empty()) return testing::HttpResponse::Json(upload_body_);
      Json objects = Json::array();
      for (size_t i = 0; i < u.paths.size(); ++i) {
        // Ids follow from the upload and the position: the second file of upload 3 gets object 302
        // in package 1003.
        objects.push_back({{"objectID", 100 * n + i + 1},
                           {"packageID", 1000 + n},
                           {"path", u.paths[i]},
                           {"size", std::to_string(u.contents[u.paths[i]].size())},
                           {"fileHash", "h"},
                           {"redundancy", {{"type", "none"}}},
                           {"createTime", "2024-05-01T10:00:00.5+08:00"},
                           {"updateTime", "2024-05-01T10:00:00Z"}});
      }
      Json copies = nullptr;
      const Json& copy_paths = u.presign["info"]["params"]["copyToPath"];
      // The requested copy paths are echoed back; anything other than an array leaves null in the
      // reply.
      if (copy_paths.is_array()) copies = copy_paths;
      Json reply = {{"code", "OK"},
                    {"message", ""},
                    {"data",
                     {{"package",
                       {{"packageID", 1000 + n},
                        {"name", u.presign["info"]["params"]["name"]},
                        {"bucketID", u.presign["info"]["params"]["bucketID"]},
                        {"createTime", "2024-05-01T10:00:00Z"},
                        {"state", "Normal"}}},
                      {"objects", objects},
                      {"copiedToFullPaths", copies}}}};
      return testing::HttpResponse::Json(reply.dump());
    }
    if (path == "/apis/wuq/v2/app/submit") {
      bindings_.push_back(Json::parse(r.body, nullptr, false));
      bind_auth_.push_back(r.Header("Authorization"));
      std::string body = bind_body_;
      if (body.empty()) {
        // The message is JSON text inside a string, the nesting that getBindingID undoes; dump
        // escapes the inner quotes.
        body = Json{{"jobSetID", ""},
                    {"message", "{\"bindingID\":" + std::to_string(5000 + bindings_.size()) + "}"}}
                   .dump();
      }
      return testing::HttpResponse::Json(body, bind_status_, bind_reason_);
    }
    return testing::HttpResponse::Json(R"({"code":"NotFound"})", 404, "Not Found");
  }

  // Steps from delimiter to delimiter and cuts each part by position, so line breaks and zero
  // bytes in file contents survive. Malformed input ends the walk and keeps the parts already
  // read.
  static void ParseMultipart(const testing::HttpRequest& r, Upload& u) {
    const std::string type = r.Header("Content-Type");
    size_t b = type.find("boundary=");
    if (b == std::string::npos) return;
    std::string boundary = type.substr(b + 9);
    if (!boundary.empty() && boundary.front() == '"') {
      // For "ab" in quotes the closing quote is at 3, so two characters from position 1 are taken,
      // giving ab.
      boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    }
    const std::string delim = "--" + boundary;
    size_t pos = r.body.find(delim);
    while (pos != std::string::npos) {
      size_t start = pos + delim.size();
      // Two dashes right after the delimiter mark the end of the whole body.
      if (r.body.compare(start, 2, "--") == 0) break;
      start += 2;  // CRLF
      size_t head_end = r.body.find("\r\n\r\n", start);
      size_t next = r.body.find("\r\n" + delim, head_end);
      if (head_end == std::string::npos || next == std::string::npos) break;
      const std::string head = r.body.substr(start, head_end - start);
      const std::string content = r.body.substr(head_end + 4, next - head_end - 4);
      const std::string name = Param(head, "name");
      const std::string file = Param(head, "filename");
      if (name == "files") {
        std::string rel = Unescape(file);
        u.paths.push_back(rel);
        u.contents[rel] = content;
      } else if (name == "info") {
        u.info = content;
      }
      // next is at the CRLF before the following delimiter; skipping those two characters puts pos
      // on the delimiter, where the loop expects it.
      pos = next + 2;
    }
  }

  mutable std::mutex mu_;
  std::vector<Upload> uploads_;
  std::vector<Json> bindings_;
  std::vector<std::string> bind_auth_;
  int bind_status_ = 200;
  std::string bind_reason_ = "OK";
  std::string bind_body_;
  std::string upload_body_;
  testing::LocalHttpServer server_;  // last: stops before the state above goes away
};

}  // namespace orvalo::preptest
