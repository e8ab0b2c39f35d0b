#include "client/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/mask.h"
#include "base/metrics.h"
#include "base/output.h"
#include "client/fs_util.h"
#include "client/http_util.h"
#include "client/transfer_progress.h"
#include "client/transfer_totals.h"

namespace orvalo {
namespace {

constexpr long kUploadBufferSize = 1L << 20;
constexpr long kReceiveBufferSize = 256L << 10;
constexpr size_t kMaxIdleHandles = 16;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;

// Owns a file descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the result (0 or an errno).
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// What a request does with the reply body once its status has been accepted.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // False stops the transfer (the sink keeps the reason).
  virtual bool Write(const char* data, size_t n) = 0;
};

class StringSink : public BodySink {
 public:
  bool Write(const char* data, size_t n) override {
    body.append(data, n);
    return true;
  }
  std::string body;
};

enum class Accept { kExactly200, kAny2xx };

// State of one exchange, filled by libcurl's callbacks.
struct Transfer {
  Accept accept = Accept::kExactly200;
  bool keepRefusedBody = false;  // read the body of a refused reply (uploads)
  BodySink* sink = nullptr;

  long status = 0;
  std::string statusLine;
  std::map<std::string, std::string> headers;  // lower-case names of the latest reply
  bool headersDone = false;
  bool decided = false;
  bool refused = false;
  bool sinkStopped = false;
  std::string refusedBody;

  bool Accepted() const {
    return accept == Accept::kExactly200 ? status == 200 : (status >= 200 && status <= 299);
  }
  void Decide() {
    if (decided) return;
    decided = true;
    refused = !Accepted();
  }
};

size_t OnHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t total = size * nitems;
  std::string_view line(buffer, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply (after an interim reply or a redirect): start over.
    t->headers.clear();
    t->headersDone = false;
    size_t sp = line.find(' ');
    std::string_view version = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    long code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    t->status = code;
    if (version.starts_with("HTTP/1")) {
      t->statusLine = std::string(rest);
    } else {
      t->statusLine = fmt::format("{} {}", code, http::StatusText(code));
    }
  } else if (line.empty()) {
    t->headersDone = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers[name] = std::string(value);
  }
  return total;
}

size_t OnWrite(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t total = size * nmemb;
  t->Decide();
  if (t->refused) {
    if (!t->keepRefusedBody) return CURL_WRITEFUNC_ERROR;  // the body is not wanted
    t->refusedBody.append(data, total);
    return total;
  }
  if (!t->sink->Write(data, total)) {
    t->sinkStopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return total;
}

std::string MethodName(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// "Get "http://...": <reason>".
Error TransportError(std::string_view method, const std::string& url, const std::string& reason) {
  return Error(fmt::format("{} \"{}\": {}", MethodName(method), url, reason));
}

Error StatusError(long code, const std::string& message) {
  return Error::WithPayload(message, HTTPError{code, message});
}

// The headers of one request: the operation's own, then the stored ones under their
// canonical names (replacing an own header of the same name), and an empty "Expect:" so
// that large bodies are sent without waiting for an interim reply.
Result<SlistPtr> BuildHeaderList(const std::map<std::string, std::string>& own,
                                 const std::map<std::string, std::string>& stored) {
  std::map<std::string, std::string> final_ = own;
  for (const auto& [key, value] : stored) {
    if (!http::ValidHeaderName(key)) {
      return Fail(fmt::format("invalid header field name \"{}\"", key));
    }
    std::string name = http::CanonicalHeaderKey(key);
    if (!http::ValidHeaderValue(value)) {
      return Fail(fmt::format("invalid header field value for \"{}\"", name));
    }
    final_[name] = value;
  }
  if (!final_.contains("Expect")) final_["Expect"] = "";
  SlistPtr list;
  for (const auto& [name, value] : final_) {
    // libcurl drops "Name:" (an empty value) from the request; "Name;" sends it empty,
    // except for Expect, whose empty form is meant to suppress the header.
    std::string line =
        value.empty() ? (name == "Expect" ? name + ":" : name + ";") : name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return Fail("out of memory building request headers");
    list.release();
    list.reset(next);
  }
  return list;
}

// Replaces the value of every member named "password", at any depth, by the mask.
void MaskPasswords(Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "password") {
        it.value() =
            it.value().is_string() ? MaskSecret(it.value().get<std::string>()) : std::string(kMask);
      } else {
        MaskPasswords(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) MaskPasswords(e);
  }
}

// JSON has no form for NaN or infinities.
Status CheckEncodable(const Json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isnan(d)) return Fail("json: unsupported value: NaN");
    if (std::isinf(d))
      return Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  } else if (j.is_structured()) {
    for (const auto& e : j) {
      Status st = CheckEncodable(e);
      if (!st) return st;
    }
  }
  return Ok();
}

std::string DumpJson(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A presigned address carries its signature in the query: error texts, which callers and
// logs see, show the address without query and fragment.
std::string WithoutQuery(const std::string& url) {
  size_t q = url.find_first_of("?#");
  return q == std::string::npos ? url : url.substr(0, q);
}

// A parse check of an address, with a message in the form "parse "<url>": <reason>".
Status CheckURL(const std::string& url, bool showQuery = true) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Fail(fmt::format("parse \"{}\": {}", showQuery ? url : WithoutQuery(url),
                            curl_url_strerror(rc)));
  }
  return Ok();
}

// One file part of an upload: opened when libcurl first reads it, closed at its end, so at
// most one file of the upload is open at a time. A failure is kept for the error text.
struct FilePartSource {
  std::string path;
  curl_off_t size = -1;  // -1: not a regular file, read to its end
  FileDescriptor fd;
  curl_off_t pos = 0;
  bool finished = false;
  std::optional<Error> failure;

  static size_t Read(char* buffer, size_t size, size_t nitems, void* arg) {
    auto* s = static_cast<FilePartSource*>(arg);
    size_t want = size * nitems;
    if (s->finished) return 0;
    if (s->size >= 0 && s->pos >= s->size) {
      s->Finish();
      return 0;
    }
    if (!s->fd.valid()) {
      int fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return s->Abort(fsutil::PathError("open", s->path, errno));
      s->fd = FileDescriptor(fd);
      if (s->pos > 0 && ::lseek(fd, s->pos, SEEK_SET) < 0) {
        return s->Abort(fsutil::PathError("seek", s->path, errno));
      }
    }
    if (s->size >= 0) want = std::min<size_t>(want, static_cast<size_t>(s->size - s->pos));
    ssize_t n;
    do {
      n = ::read(s->fd.get(), buffer, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return s->Abort(fsutil::PathError("read", s->path, errno));
    if (n == 0) {
      // The file is shorter than when the upload began: the part's length would be wrong.
      if (s->size >= 0 && s->pos < s->size) return s->Abort(Error("unexpected EOF"));
      s->Finish();
      return 0;
    }
    s->pos += n;
    if (s->size >= 0 && s->pos >= s->size) s->Finish();
    return static_cast<size_t>(n);
  }

  static int Seek(void* arg, curl_off_t offset, int origin) {
    auto* s = static_cast<FilePartSource*>(arg);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    s->fd.Reset();
    s->pos = offset;
    s->finished = false;
    return CURL_SEEKFUNC_OK;
  }

  void Finish() {
    fd.Reset();
    finished = true;
  }

  size_t Abort(Error e) {
    fd.Reset();
    if (!failure) failure = std::move(e);
    return CURL_READFUNC_ABORT;
  }
};

// Streams a download into a file created on the first byte (or at the end for an empty
// body), named after the reply's Content-Disposition.
class FileSink : public BodySink {
 public:
  FileSink(std::string dir, const Transfer& t) : dir_(std::move(dir)), transfer_(t) {}

  bool Write(const char* data, size_t n) override {
    if (!fd_.valid() && !Open()) return false;
    while (n > 0) {
      ssize_t w = ::write(fd_.get(), data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        writeError_ = fsutil::PathError("write", path_, errno);
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  bool Open() {
    // A failure shows when the file is created; for a directory that could not be made
    // the open only says "no such file or directory", so the directory's own cause (for
    // instance a read-only file system) is reported instead.
    Status made = fsutil::MkdirAll(dir_, 0755);
    std::string disposition;
    if (auto it = transfer_.headers.find("content-disposition"); it != transfer_.headers.end()) {
      disposition = it->second;
    }
    std::string base = DownloadFileName(disposition);
    path_ = fsutil::JoinPath(dir_, base);
    if (base.find('\0') != std::string::npos) {
      createError_ = fsutil::PathError("open", path_, EINVAL);
      return false;
    }
    // The body goes to "<name>.part" and gets its name only once complete, so a process
    // killed mid-transfer never leaves a short file that looks like the whole archive.
    partPath_ = path_ + ".part";
    int fd = ::open(partPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT && !made) {
        createError_ = made.error();
      } else {
        createError_ = fsutil::PathError("open", path_, err);  // named as the caller knows it
      }
      return false;
    }
    fd_ = FileDescriptor(fd);
    return true;
  }

  // Closes the file and gives it its name; an error when the data may not have reached it.
  Status Close() {
    int err = fd_.Close();
    if (err != 0) return Fail(fsutil::PathError("close", path_, err));
    if (::rename(partPath_.c_str(), path_.c_str()) != 0) {
      return Fail(fsutil::PathError("rename", partPath_, errno));
    }
    return Ok();
  }

  void Discard() {
    fd_.Reset();
    if (!partPath_.empty() && !createError_) ::unlink(partPath_.c_str());
  }

  bool opened() const { return fd_.valid(); }
  const std::string& path() const { return path_; }
  const std::optional<Error>& createError() const { return createError_; }
  const std::optional<Error>& writeError() const { return writeError_; }

 private:
  std::string dir_;
  const Transfer& transfer_;
  std::string path_;
  std::string partPath_;
  FileDescriptor fd_;
  std::optional<Error> createError_;
  std::optional<Error> writeError_;
};

}  // namespace

struct HTTPClient::Impl {
  Duration timeout{};
  std::mutex poolMu;
  std::vector<EasyPtr> idle;  // handles keep their connections open between requests

  // A handle taken from the pool for one request, given back when done.
  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl) {
      {
        std::lock_guard lock(impl_.poolMu);
        if (!impl_.idle.empty()) {
          handle_ = std::move(impl_.idle.back());
          impl_.idle.pop_back();
        }
      }
      if (handle_) {
        curl_easy_reset(handle_.get());
      } else {
        handle_.reset(curl_easy_init());
      }
    }
    ~Lease() {
      if (!handle_) return;
      std::lock_guard lock(impl_.poolMu);
      if (impl_.idle.size() < kMaxIdleHandles) impl_.idle.push_back(std::move(handle_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_.get(); }

   private:
    Impl& impl_;
    EasyPtr handle_;
  };

  struct Outcome {
    CURLcode rc = CURLE_OK;
    std::string reason;  // libcurl's description of a failure
  };

  // Sets the options shared by every request and runs it.
  Outcome Perform(CURL* h, const std::string& url, curl_slist* headers, Transfer& t) {
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    // libcurl reads only some of the proxy variables by itself; the choice is made here from
    // all four (and NO_PROXY), and an empty proxy means a direct connection.
    std::string proxy = http::ProxyForURL(url);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (timeout.count() > 0) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    Outcome out;
    out.rc = curl_easy_perform(h);
    if (out.rc != CURLE_OK) {
      out.reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(out.rc);
      while (!out.reason.empty() && out.reason.back() == '\n') out.reason.pop_back();
    } else {
      t.Decide();  // a reply without a body
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    CountPlatformExchange(t.decided && t.refused ? PlatformOutcome::kHTTPError
                          : out.rc != CURLE_OK   ? PlatformOutcome::kTransportError
                                                 : PlatformOutcome::kOk);
    return out;
  }

  // A GET or a POST of `body` whose reply body is returned on status 200.
  Result<std::string> Exchange(const char* method, const std::string& url,
                               const std::map<std::string, std::string>& own,
                               const std::map<std::string, std::string>& stored,
                               const std::string* body) {
    auto headers = BuildHeaderList(own, stored);
    if (!headers) return Fail(TransportError(method, url, headers.error().text()));
    Lease lease(*this);
    if (lease.get() == nullptr) return Fail(TransportError(method, url, "out of memory"));
    CURL* h = lease.get();
    if (body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    StringSink sink;
    Transfer t;
    t.accept = Accept::kExactly200;
    t.sink = &sink;
    Outcome out = Perform(h, url, headers->get(), t);
    if (t.decided && t.refused) return Fail(StatusError(t.status, t.statusLine));
    if (out.rc != CURLE_OK) return Fail(TransportError(method, url, out.reason));
    return std::move(sink.body);
  }
};

HTTPClient::HTTPClient(std::string baseURL, Duration timeout)
    : impl_(std::make_unique<Impl>()), baseURL_(std::move(baseURL)) {
  GlobalInit();
  impl_->timeout = timeout;
}

HTTPClient::~HTTPClient() = default;

void HTTPClient::SetHeader(const std::string& key, const std::string& value) {
  std::unique_lock lock(mu_);
  headers_[key] = value;
}

std::string HTTPClient::GetHeader(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = headers_.find(key);
  return it == headers_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> HTTPClient::GetHeaders() const {
  std::shared_lock lock(mu_);
  return headers_;
}

Headers HTTPClient::headersFor(const Headers& extra) const {
  Headers merged = GetHeaders();
  for (const auto& [key, value] : extra) {
    const std::string name = http::CanonicalHeaderKey(key);
    std::erase_if(merged, [&](const auto& kv) { return http::CanonicalHeaderKey(kv.first) == name; });
    merged[key] = value;
  }
  return merged;
}

const std::string& HTTPClient::BaseURL() const { return baseURL_; }

Result<std::string> HTTPClient::Get(
    const std::string& path, const std::vector<std::map<std::string, std::string>>& queryParams,
    const Headers& extra) {
  std::string address = baseURL_ + path;
  if (!queryParams.empty()) {
    Status parsed = CheckURL(address);
    if (!parsed) return Fail(Wrap("解析URL失败", parsed.error()));
    // Split off the fragment and the query, merge the query with the given map and
    // re-encode it with its keys in ascending order.
    std::string fragment;
    bool hasFragment = false;
    if (size_t hash = address.find('#'); hash != std::string::npos) {
      fragment = address.substr(hash + 1);
      hasFragment = !fragment.empty();
      address.resize(hash);
    }
    std::string query;
    if (size_t q = address.find('?'); q != std::string::npos) {
      query = address.substr(q + 1);
      address.resize(q);
    }
    http::QueryValues values = http::ParseQuery(query);
    for (const auto& [key, value] : queryParams.front()) values[key].push_back(value);
    std::string encoded = http::EncodeQuery(values);
    if (!encoded.empty()) address += "?" + encoded;
    if (hasFragment) address += "#" + fragment;
  }
  Printf("request url： {}", address);
  return impl_->Exchange("GET", address, {}, headersFor(extra), nullptr);
}

Result<std::string> HTTPClient::PostJSON(const std::string& path, const Json& data,
                                         const Headers& extra) {
  std::string address = baseURL_ + path;
  Status encodable = CheckEncodable(data);
  if (!encodable) return Fail(encodable.error());
  std::string body = DumpJson(data);
  Json shown = data;
  MaskPasswords(shown);
  Printf("request url, body is : {} {}", address, DumpJson(shown));
  return impl_->Exchange("POST", address, {{"Content-Type", "application/json"}}, headersFor(extra),
                         &body);
}

Result<std::string> HTTPClient::UploadFiles(
    const std::string& url, const std::string& filesPrefix,
    const std::map<std::string, std::vector<std::string>>& files,
    const std::map<std::string, std::string>& formFields, const ContextPtr& ctx,
    const Headers& extra) {
  if (ctx && ctx->Done()) return Fail(TransportError("POST", url, ctx->Err().text()));
  auto headers = BuildHeaderList({}, headersFor(extra));
  if (!headers) return Fail(TransportError("POST", WithoutQuery(url), headers.error().text()));
  Impl::Lease lease(*impl_);
  if (lease.get() == nullptr)
    return Fail(TransportError("POST", WithoutQuery(url), "out of memory"));
  CURL* h = lease.get();
  MimePtr mime(curl_mime_init(h));
  if (!mime) return Fail(TransportError("POST", WithoutQuery(url), "out of memory"));

  // Text fields first, so the receiver knows what the files are before they arrive.
  for (const auto& [name, value] : formFields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    CURLcode rc = part == nullptr ? CURLE_OUT_OF_MEMORY : curl_mime_name(part, name.c_str());
    if (rc == CURLE_OK) rc = curl_mime_data(part, value.data(), value.size());
    if (rc != CURLE_OK) {
      return Fail(Wrap(fmt::format("写入表单字段 {} 失败", name), Error(curl_easy_strerror(rc))));
    }
  }

  // Every file is checked before anything is sent; its content is read while sending.
  std::vector<std::unique_ptr<FilePartSource>> sources;
  for (const auto& [field, paths] : files) {
    for (const auto& path : paths) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return Fail(
            Wrap(fmt::format("打开文件 {} 失败", path), fsutil::PathError("open", path, errno)));
      }
      FileDescriptor file(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        return Fail(Wrap(fmt::format("复制文件 {} 内容失败", path),
                         fsutil::PathError("read", path, errno)));
      }
      file.Reset();  // reopened when its part is sent
      auto rel = removePathPrefix(path, filesPrefix);
      if (!rel) return Fail(rel.error());
      std::string escaped = http::PathSegmentEscape(*rel);

      auto src = std::make_unique<FilePartSource>();
      src->path = path;
      src->size = S_ISREG(st.st_mode) ? static_cast<curl_off_t>(st.st_size) : -1;
      curl_mimepart* part = curl_mime_addpart(mime.get());
      CURLcode rc = part == nullptr ? CURLE_OUT_OF_MEMORY : curl_mime_name(part, field.c_str());
      if (rc == CURLE_OK) rc = curl_mime_filename(part, escaped.c_str());
      if (rc == CURLE_OK) rc = curl_mime_type(part, "application/octet-stream");
      if (rc == CURLE_OK) {
        rc = curl_mime_data_cb(part, src->size, &FilePartSource::Read, &FilePartSource::Seek,
                               nullptr, src.get());
      }
      if (rc != CURLE_OK) {
        return Fail(
            Wrap(fmt::format("为文件 {} 创建表单字段失败", path), Error(curl_easy_strerror(rc))));
      }
      if (S_ISDIR(st.st_mode)) {
        return Fail(Wrap(fmt::format("复制文件 {} 内容失败", path),
                         fsutil::PathError("read", path, EISDIR)));
      }
      sources.push_back(std::move(src));
    }
  }
  if (CURLcode rc = curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get()); rc != CURLE_OK) {
    return Fail(Wrap("关闭multipart writer失败", Error(curl_easy_strerror(rc))));
  }
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);

  StringSink sink;
  Transfer t;
  t.accept = Accept::kExactly200;
  t.keepRefusedBody = true;
  t.sink = &sink;
  Impl::Outcome out;
  {
    CurlTransferProgress progress(h, CurlTransferProgress::Direction::kUpload, ctx.get());
    out = impl_->Perform(h, url, headers->get(), t);
  }
  CountTransfer(h, /*upload=*/true);
  if (out.rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->Done()) {
    return Fail(TransportError("POST", url, ctx->Err().text()));
  }
  for (const auto& src : sources) {
    if (src->failure) {
      return Fail(Wrap(fmt::format("复制文件 {} 内容失败", src->path), *src->failure));
    }
  }
  if (out.rc != CURLE_OK && !(t.decided && t.refused)) {
    return Fail(TransportError("POST", WithoutQuery(url), out.reason));
  }
  if (t.refused) {
    return Fail(StatusError(t.status, t.refusedBody.empty() ? t.statusLine : t.refusedBody));
  }
  return std::move(sink.body);
}

Result<std::string> HTTPClient::DownloadFile(const std::string& url, const std::string& localPath,
                                             const Headers& extra) {
  if (Status ok = CheckURL(url, false); !ok) return Fail(Wrap("创建请求失败", ok.error()));
  auto headers = BuildHeaderList({}, headersFor(extra));
  if (!headers)
    return Fail(Wrap("请求失败", TransportError("GET", WithoutQuery(url), headers.error().text())));
  Impl::Lease lease(*impl_);
  if (lease.get() == nullptr) return Fail(Wrap("创建请求失败", Error("out of memory")));
  CURL* h = lease.get();
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);

  Transfer t;
  FileSink sink(localPath, t);
  t.accept = Accept::kAny2xx;
  t.sink = &sink;
  Impl::Outcome out;
  {
    CurlTransferProgress progress(h, CurlTransferProgress::Direction::kDownload);
    out = impl_->Perform(h, url, headers->get(), t);
  }
  CountTransfer(h, /*upload=*/false);

  if (t.decided && t.refused) return Fail(StatusError(t.status, t.statusLine));
  if (sink.createError()) return Fail(Wrap("创建本地文件失败", *sink.createError()));
  if (sink.writeError()) {
    sink.Discard();
    return Fail(Wrap("下载文件写入失败", *sink.writeError()));
  }
  if (out.rc != CURLE_OK) {
    Error cause = TransportError("GET", WithoutQuery(url), out.reason);
    // Once an accepted reply has begun, a broken transfer is a failed write of the file.
    if (sink.opened() || (t.headersDone && t.status >= 200 && t.status <= 299)) {
      sink.Discard();
      return Fail(Wrap("下载文件写入失败", cause));
    }
    return Fail(Wrap("请求失败", cause));
  }
  if (!sink.opened() && !sink.Open()) {  // an empty body still gives a file
    return Fail(Wrap("创建本地文件失败", *sink.createError()));
  }
  if (Status closed = sink.Close(); !closed) {
    sink.Discard();
    return Fail(Wrap("下载文件写入失败", closed.error()));
  }
  return sink.path();
}

std::shared_ptr<HTTPClient> NewHTTPClient(const std::string& baseURL, Duration timeout) {
  return std::make_shared<HTTPClient>(baseURL, timeout);
}

Result<std::string> removePathPrefix(const std::string& fullPath, const std::string& prefix) {
  auto absolute = [](const std::string& p) -> Result<std::string> {
    if (!p.empty() && p[0] == '/') return http::CleanPath(p);
    std::string cwd;
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) {
        return Fail(Error("getwd: " + fsutil::ErrnoText(errno)));
      }
      buf.resize(buf.size() * 2);
    }
    cwd = buf.data();
    return http::CleanPath(cwd + "/" + p);
  };
  auto path = absolute(fullPath);
  if (!path) return Fail(Wrap(fmt::format("获取绝对路径失败 [{}]", fullPath), path.error()));
  auto pre = absolute(prefix);
  if (!pre) return Fail(Wrap(fmt::format("获取绝对路径失败 [{}]", prefix), pre.error()));
  std::string dir = *pre;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  if (!path->starts_with(dir)) {
    return Fail(fmt::format("路径前缀不匹配 [文件路径: {}, 前缀: {}]", *path, dir));
  }
  return path->substr(dir.size());
}

std::string DownloadFileName(const std::string& contentDisposition) {
  std::string name = extractFilenameFromDisposition(contentDisposition);
  std::string base = name.empty() ? "" : http::BaseName(name);
  if (base.empty() || base == "." || base == ".." || base == "/") base = "file.zip";
  return base;
}

std::string extractFilenameFromDisposition(const std::string& contentDisposition) {
  if (contentDisposition.empty()) return "";
  auto mt = http::ParseMediaType(contentDisposition);
  if (!mt) return "";
  auto it = mt->params.find("filename");
  if (it == mt->params.end()) return "";
  return it->second;
}

}  // namespace orvalo
