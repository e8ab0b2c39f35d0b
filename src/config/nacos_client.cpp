// The configuration server's client over its published HTTP interface:
//   GET http://HOST:PORT/nacos/v1/cs/configs?dataId=...&group=...
// (default namespace, so no tenant parameter; no credentials), with a 5-second time-out.
//
// Diagnostics go to "<LogDir>/config-client.log" (the directory is created; without it the
// client runs without a log). The last fetched document that the reader's check accepts (one
// that decodes) is kept in "<CacheDir>", under a name holding the server's address, and used,
// with a warning on standard output and the error stream, only when that same server cannot
// be reached at all; any reply of the server, an error status included, is never replaced by
// the cached copy. The document holds the platform's credentials, so the cache is written
// owner-only (directory 0700, file 0600) and a cached copy that is not a regular file owned
// by this user, or that others may write, is not trusted. The cache usually lies in a shared place (/tmp): every directory
// of it below a directory others may write must be ours, writable by no one else and not
// a link, or the cache is neither written nor read; the copy is written to an exclusively
// created temporary file that is then renamed over the old one.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/fs_util.h"
#include "base/time_stamp.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "http/url_text.h"

namespace orvalo {
namespace {

constexpr long kRequestTimeoutMs = 5000;
constexpr const char* kContextPath = "/nacos";
constexpr const char* kLogFileName = "config-client.log";

// Appends timestamped lines to the client's log file; does nothing without one.
class DiagnosticLog {
 public:
  explicit DiagnosticLog(const std::string& dir) {
    if (dir.empty() || !fsutil::MkdirAll(dir, 0755)) return;
    std::string path = fsutil::JoinPath(dir, kLogFileName);
    fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  void Write(std::string_view level, std::string_view message) {
    if (!fd_.valid()) return;
    std::string line = fmt::format("{} [{}] {}\n",
                                   LocalTimeStamp(std::time(nullptr), "%Y/%m/%d %H:%M:%S"), level,
                                   message);
    std::lock_guard lock(mu_);
    // A failed log write is not worth failing the configuration read for.
    if (::write(fd_.get(), line.data(), line.size()) < 0) return;
  }

 private:
  UniqueFd fd_;
  std::mutex mu_;
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

size_t AppendBody(char* data, size_t size, size_t n, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * n);
  return size * n;
}

size_t CaptureStatusLine(char* data, size_t size, size_t n, void* userdata) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *static_cast<std::string*>(userdata) = std::string(rest);
  }
  return size * n;
}

class NacosHTTPClient : public ConfigClient {
 public:
  NacosHTTPClient(const NacosConfig& cfg, DocumentCheck keepIf, std::shared_ptr<Reporter> reporter)
      : host_(cfg.Host),
        port_(cfg.Port),
        cacheDir_(cfg.CacheDir),
        keepIf_(std::move(keepIf)),
        log_(cfg.LogDir),
        reporter_(std::move(reporter)) {
    log_.Write("info", fmt::format("config client created: server {}:{}{}, timeout {}ms, cache {}",
                                   host_, port_, kContextPath, kRequestTimeoutMs, cacheDir_));
  }

  Result<std::string> GetConfig(const std::string& dataID, const std::string& group) override {
    std::string hostPart =
        host_.find(':') != std::string::npos && !host_.starts_with("[") ? "[" + host_ + "]" : host_;
    std::string url =
        fmt::format("http://{}:{}{}/v1/cs/configs?dataId={}&group={}", hostPart, port_,
                    kContextPath, http::QueryEscape(dataID), http::QueryEscape(group));
    log_.Write("debug", "get config: GET " + url);
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return Fail("out of memory");
    std::string body;
    std::string statusLine;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");  // an internal server: always direct
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &CaptureStatusLine);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &statusLine);
    CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK) {
      std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      Error err(fmt::format("get config from {}: {}", url, reason));
      log_.Write("error", err.text());
      curl_off_t connectTime = 0;
      curl_easy_getinfo(h.get(), CURLINFO_CONNECT_TIME_T, &connectTime);
      bool unreachable = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
                         (rc == CURLE_OPERATION_TIMEDOUT && connectTime == 0);
      if (!unreachable) return Fail(err);
      return FromCache(dataID, group, err);
    }
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    log_.Write("debug", fmt::format("get config: {} ({} bytes)", statusLine, body.size()));
    if (status == 404) {
      return Fail(
          fmt::format("config not found: dataId={}, group={} ({})", dataID, group, statusLine));
    }
    if (status != 200) {
      std::string detail = body.size() > 200 ? body.substr(0, 200) + "..." : body;
      return Fail(fmt::format("configuration server replied {}: {}", statusLine, detail));
    }
    if (!body.empty()) {
      // The document is never logged (it holds credentials); the check's error names the key
      // and the line only.
      if (Status fit = keepIf_ ? keepIf_(body) : Ok(); !fit) {
        log_.Write("warn", "cache not written: the document is not usable: " + fit.error().text());
      } else {
        WriteCache(dataID, group, body);
      }
    }
    return body;
  }

  Status CancelListenConfig(const std::string& dataID, const std::string& group) override {
    // No listener is ever registered; there is nothing to cancel.
    log_.Write("debug", fmt::format("cancel listening: dataId={}, group={}", dataID, group));
    return Ok();
  }

 private:
  // "<CacheDir>/<host>_<port>@<dataId>@<group>" with every part escaped, so no id can leave
  // the directory. The server's address is part of the name: a copy is only ever used for
  // the server it came from, never for another one that happens to be unreachable.
  std::string CachePath(const std::string& dataID, const std::string& group) const {
    return fsutil::JoinPath(cacheDir_, CacheFileName(host_, port_, dataID, group));
  }

  void WriteCache(const std::string& dataID, const std::string& group, const std::string& text) {
    if (cacheDir_.empty()) return;
    if (Status st = fsutil::MkdirAllPrivate(cacheDir_, 0700); !st) {
      // The cache lies in a shared place: a directory someone else controls could hand the
      // document (with its credentials) to them, or feed us theirs.
      reporter_->Linef(ReportLevel::kWarning, "warning: settings cache not written: {}",
                       st.error().text());
      log_.Write("warn", "cache not written: " + st.error().text());
      return;
    }
    std::string path = CachePath(dataID, group);
    if (Status st = WriteFileReplacing(path, text); !st) {
      log_.Write("warn", "cache not written: " + st.error().text());
      return;
    }
    log_.Write("debug", "cache written: " + path);
  }

  // Writes `text` to a new, exclusively created owner-only file beside `path` and renames
  // it over `path`, so nothing is ever written through a file or link planted there.
  static Status WriteFileReplacing(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return Fail(fsutil::PathError("create", tmp, errno));
    bool ok = ::fchmod(fd, 0600) == 0;
    std::string_view rest = text;
    while (ok && !rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) rest.remove_prefix(static_cast<size_t>(n));
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return Fail(Error("write " + path + " failed"));
    }
    return Ok();
  }

  Result<std::string> FromCache(const std::string& dataID, const std::string& group,
                                const Error& cause) {
    if (cacheDir_.empty()) return Fail(cause);
    struct stat dirStat {};
    if (::stat(cacheDir_.c_str(), &dirStat) != 0) return Fail(cause);  // no cache yet
    if (Status dirs = fsutil::CheckPrivateDirs(cacheDir_); !dirs) {
      log_.Write("warn", "cached copy not usable: " + dirs.error().text());
      return Fail(Error(cause.text() + "; the cached copy is not used: " + dirs.error().text()));
    }
    std::string path = CachePath(dataID, group);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(cause);
    struct stat st {};
    bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                   (st.st_mode & 022) == 0;
    std::string text;
    if (trusted) {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      trusted = n == 0;
    }
    ::close(fd);
    if (!trusted || text.empty()) {
      log_.Write("warn", "cached copy not usable: " + path);
      return Fail(cause);
    }
    // On the error stream too: among the run's progress lines a single warning is easily
    // missed, and settings that may be stale decide which platform gets the work.
    std::string warning =
        fmt::format("warning: configuration server unreachable ({}); using the cached copy {}",
                    cause.text(), path);
    reporter_->Line(ReportLevel::kWarning, warning);
    reporter_->LoggerLine(ReportLevel::kWarning, warning);
    log_.Write("warn", "using cached copy " + path);
    return text;
  }

  std::string host_;
  uint64_t port_;
  std::string cacheDir_;
  DocumentCheck keepIf_;
  DiagnosticLog log_;
  std::shared_ptr<Reporter> reporter_;
};

}  // namespace

std::string CacheFileName(const std::string& host, uint64_t port, const std::string& dataID,
                          const std::string& group) {
  return fmt::format("{}_{}@{}@{}", http::QueryEscape(host), port, http::QueryEscape(dataID),
                     http::QueryEscape(group));
}

Result<std::unique_ptr<ConfigClient>> NewNacosClient(const NacosConfig& cfg, DocumentCheck keepIf,
                                                     std::shared_ptr<Reporter> reporter) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (cfg.Host.empty()) return Fail("invalid server address: empty host");
  if (cfg.Port == 0 || cfg.Port > 65535) {
    return Fail(fmt::format("invalid server port {}: must be between 1 and 65535", cfg.Port));
  }
  if (cfg.Host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    return Fail(fmt::format("invalid server address \"{}\"", cfg.Host));
  }
  return std::unique_ptr<ConfigClient>(
      std::make_unique<NacosHTTPClient>(cfg, std::move(keepIf), std::move(reporter)));
}

}  // namespace orvalo
