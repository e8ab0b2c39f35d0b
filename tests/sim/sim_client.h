// A bare libcurl client for the simulator tests: it shows every status and byte of a reply
// (the program's own client hides refused statuses behind errors), and forms addresses the
// way the program does: the platform address ("http://host:port/") followed directly by the
// exchange's path.
#pragma once

#include <curl/curl.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/record.h"

namespace orvalo::simtest {

struct HttpResult {
  CURLcode curl = CURLE_OK;
  std::string curl_error;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  // The body as JSON (null when it is not JSON).
  Json json() const;
};

struct FormFile {
  std::string filename;  // as sent: already escaped
  std::string content;
};

class SimClient {
 public:
  explicit SimClient(std::string base_url) : base_(std::move(base_url)) {}

  void set_token(std::string token) { token_ = std::move(token); }
  const std::string& token() const { return token_; }
  const std::string& base() const { return base_; }

  // Logs in at "/auth/login"; on success keeps the token for later requests.
  HttpResult Login(const std::string& user, const std::string& password);

  HttpResult Get(const std::string& path, long timeout_ms = 10000) const;
  HttpResult Post(const std::string& path, const std::string& body, long timeout_ms = 10000) const;
  HttpResult Post(const std::string& path, const Json& body) const {
    return Post(path, body.dump());
  }
  // A request to a complete address with any method and headers (no token added).
  HttpResult Raw(const std::string& method, const std::string& url, const std::string& body,
                 const std::vector<std::string>& headers, long timeout_ms = 10000) const;

  // Multipart upload to a presigned address: one "files" part per file, then "info".
  HttpResult Upload(const std::string& url, const std::vector<FormFile>& files,
                    const std::optional<std::string>& info = std::nullopt) const;
  // Streams a download into `dest` (a file path).
  HttpResult Download(const std::string& url, const std::string& dest) const;

  // Presign + upload of a new package; returns the upload reply (fails the test otherwise).
  Json UploadPackage(int64_t bucket, const std::string& name, const std::vector<FormFile>& files,
                     const std::string& copy_kind = "") const;
  // Presign of a download; the presigned address.
  std::string PresignDownload(int64_t package_id) const;

 private:
  std::vector<std::string> AuthHeaders() const;
  std::string base_;
  std::string token_;
};

// Runs a shell command line; its exit status and standard output.
int RunCommand(const std::string& command, std::string* out = nullptr);

}  // namespace orvalo::simtest
