/*
 * Sends HTTP requests through libcurl and hands back the transfer code, status, headers and body
 * as an HttpResult, without turning a refusal into an error. Each request sets its own options on
 * a fresh Easy handle, and Perform adds the shared ones, runs it and fills the result. Login
 * stores the token that Get, Post, Upload and Download then send, so it or set_token comes first
 * where the server wants one; Raw sends just the headers it is given. UploadPackage and
 * PresignDownload chain these into the platform's exchanges and report failures through gtest
 * expectations.
 */
#include "sim_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace orvalo::simtest {

namespace {

// curl may deliver a body in several pieces, so each is appended. Returning a count other than
// size * n would make curl abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

size_t ToFile(char* p, size_t size, size_t n, void* out) {
  static_cast<std::ofstream*>(out)->write(p, static_cast<std::streamsize>(size * n));
  return size * n;
}

// curl calls this once per header line. The status line has no colon and is passed over, names are
// lowered so lookups need one spelling, and leading spaces and the line end are stripped:
// "Content-Type: a\r\n" is stored as content-type with the value a. A repeated header keeps its
// last value.
size_t Header(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// Owns what one request allocates and frees it on each way out. The error buffer lives here
// because curl holds a pointer to it for as long as the handle is in use.
struct Easy {
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  char err[CURL_ERROR_SIZE] = {0};
  ~Easy() {
    if (mime) curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
  }
};

void Perform(Easy& e, HttpResult& r) {
  // Turns off proxies for all hosts, so a proxy set in the environment does not catch the loopback
  // requests.
  curl_easy_setopt(e.c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e.c, CURLOPT_ERRORBUFFER, e.err);
  curl_easy_setopt(e.c, CURLOPT_HEADERFUNCTION, Header);
  curl_easy_setopt(e.c, CURLOPT_HEADERDATA, &r.headers);
  if (e.headers) curl_easy_setopt(e.c, CURLOPT_HTTPHEADER, e.headers);
  r.curl = curl_easy_perform(e.c);
  r.curl_error = e.err;
  curl_easy_getinfo(e.c, CURLINFO_RESPONSE_CODE, &r.status);
}

}  // namespace

// Parsing with exceptions off gives a discarded value for bad text; it becomes null here so that
// tests can ask is_null or is_object.
Json HttpResult::json() const {
  auto j = Json::parse(body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

std::vector<std::string> SimClient::AuthHeaders() const {
  if (token_.empty()) return {};
  return {"Authorization: Bearer " + token_};
}

HttpResult SimClient::Raw(const std::string& method, const std::string& url,
                          const std::string& body, const std::vector<std::string>& headers,
                          long timeout_ms) const {
  Easy e;
  HttpResult r;
  curl_easy_setopt(e.c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    // curl keeps the pointer rather than a copy, so body has to outlive the perform below, which
    // it does as the caller's argument. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(e.c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e.c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(e.c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e.c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(e.c, CURLOPT_WRITEDATA, &r.body);
  for (const auto& h : headers) e.headers = curl_slist_append(e.headers, h.c_str());
  Perform(e, r);
  return r;
}

HttpResult SimClient::Login(const std::string& user, const std::string& password) {
  Json body = Json::object();
  body["password"] = password;
  body["username"] = user;
  HttpResult r =
      Raw("POST", base_ + "/auth/login", body.dump(), {"Content-Type: application/json"});
  Json j = r.json();
  // A refused login also comes with HTTP status 200, so the code in the body decides; on refusal
  // the previous token stays. The is_object test comes before value, which throws on anything but
  // an object.
  if (r.status == 200 && j.is_object() && j.value("code", 0) == 200) {
    token_ = j["data"]["token"].get<std::string>();
  }
  return r;
}

HttpResult SimClient::Get(const std::string& path, long timeout_ms) const {
  return Raw("GET", base_ + path, "", AuthHeaders(), timeout_ms);
}

HttpResult SimClient::Post(const std::string& path, const std::string& body,
                           long timeout_ms) const {
  auto h = AuthHeaders();
  h.push_back("Content-Type: application/json");
  return Raw("POST", base_ + path, body, h, timeout_ms);
}

HttpResult SimClient::Upload(const std::string& url, const std::vector<FormFile>& files,
                             const std::optional<std::string>& info) const {
  Easy e;
  HttpResult r;
  e.mime = curl_mime_init(e.c);
  for (const auto& f : files) {
    curl_mimepart* part = curl_mime_addpart(e.mime);
    curl_mime_name(part, "files");
    curl_mime_filename(part, f.filename.c_str());
    curl_mime_type(part, "application/octet-stream");
    curl_mime_data(part, f.content.data(), f.content.size());
  }
  if (info) {
    curl_mimepart* part = curl_mime_addpart(e.mime);
    curl_mime_name(part, "info");
    curl_mime_data(part, info->data(), info->size());
  }
  curl_easy_setopt(e.c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.c, CURLOPT_MIMEPOST, e.mime);
  curl_easy_setopt(e.c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(e.c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(e.c, CURLOPT_WRITEDATA, &r.body);
  for (const auto& h : AuthHeaders()) e.headers = curl_slist_append(e.headers, h.c_str());
  // An Expect header without a value stops curl from asking for 100-continue and waiting before it
  // sends a large body.
  e.headers = curl_slist_append(e.headers, "Expect:");
  Perform(e, r);
  return r;
}

HttpResult SimClient::Download(const std::string& url, const std::string& dest) const {
  Easy e;
  HttpResult r;
  // Closed on return, so the file is complete when the caller reads it. The bytes of an error
  // reply land in it too.
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  curl_easy_setopt(e.c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(e.c, CURLOPT_WRITEFUNCTION, ToFile);
  curl_easy_setopt(e.c, CURLOPT_WRITEDATA, &out);
  for (const auto& h : AuthHeaders()) e.headers = curl_slist_append(e.headers, h.c_str());
  Perform(e, r);
  return r;
}

Json SimClient::UploadPackage(int64_t bucket, const std::string& name,
                              const std::vector<FormFile>& files,
                              const std::string& copy_kind) const {
  Json req = {{"userID", 1001},
              {"info",
               {{"type", "createUpload"},
                {"params",
                 {{"bucketID", bucket},
                  {"name", name},
                  {"packageID", 0},
                  {"zip", false},
                  {"copyTo", nullptr},
                  {"copyToPath", nullptr}}}}}};
  if (!copy_kind.empty()) {
    req["info"]["params"]["copyTo"] = Json::array({23});
    req["info"]["params"]["copyToPath"] = Json::array({copy_kind + "/" + name});
  }
  HttpResult p = Post("wuq/v2/storage/presign", req);
  EXPECT_EQ(p.status, 200) << p.body;
  Json pj = p.json();
  EXPECT_EQ(pj.value("code", ""), "OK") << p.body;
  if (pj.value("code", "") != "OK") return Json();
  std::string url = pj["data"]["presignUrl"].get<std::string>();
  Json info = {{"userID", 1001}, {"bucketID", bucket}, {"name", name}};
  HttpResult u = Upload(url, files, info.dump());
  EXPECT_EQ(u.status, 200) << u.body;
  return u.json();
}

std::string SimClient::PresignDownload(int64_t package_id) const {
  Json req = {{"userID", 1001},
              {"info",
               {{"type", "batchDownload"},
                {"params",
                 {{"bucketID", 0},
                  {"name", ""},
                  {"packageID", package_id},
                  {"zip", true},
                  {"copyTo", nullptr},
                  {"copyToPath", nullptr}}}}}};
  HttpResult p = Post("wuq/v2/storage/presign", req);
  Json pj = p.json();
  EXPECT_EQ(pj.value("code", ""), "OK") << p.body;
  if (pj.value("code", "") != "OK") return "";
  return pj["data"]["presignUrl"].get<std::string>();
}

int RunCommand(const std::string& command, std::string* out) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) text.append(buf, n);
  // release takes the stream away from the deleter, which would otherwise close it a second time.
  // A command killed by a signal gives -1, like one whose pipe could not be opened.
  int rc = pclose(p.release());
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace orvalo::simtest
