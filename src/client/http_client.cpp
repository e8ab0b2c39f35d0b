/*
 * Carries out JSON exchanges, multipart uploads and downloads over pooled curl handles and turns
 * their outcome into a body, a file path or an error. A request copies the stored headers, lays
 * its own over them, leases a handle, sets its options and lets the pool run the transfer into a
 * sink: a string for JSON and uploads, a file for downloads. The Transfer record takes the accept
 * rule in and brings the status and any refusal back. The order of the checks afterwards matters,
 * since one event can show both as a curl code and as a more exact cause. No header lock is held
 * while bytes move.
 */
#include "client/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "client/curl_exchange.h"
#include "client/download_sink.h"
#include "client/http_util.h"
#include "client/multipart_upload.h"
#include "client/transfer_progress.h"
#include "client/transfer_totals.h"
#include "http/url_text.h"

namespace orvalo {
namespace {

using http::Accept;
using http::BuildHeaderList;
using http::CheckURL;
using http::FileSink;
using http::HandlePool;
using http::MimePtr;
using http::StatusError;
using http::StringSink;
using http::Transfer;
using http::TransportError;
using http::WithoutQuery;

// 1 MiB, so that a large upload is read from its sources in fewer, bigger pieces.
constexpr long kUploadBufferSize = 1L << 20;

// Replaces the value of every member named "password", at any depth, by the mask.
void MaskPasswords(Json& j) {
  // Works in place, so callers pass a copy made for display. A string is masked by MaskSecret; any
  // other value under that key, even a whole object, is replaced by the fixed mask and not
  // searched further.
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
  // Run before dumping, because the JSON library would otherwise write such a number as null
  // without any error. The first bad value found in a nested structure ends the walk.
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
  // Compact output (-1 means no indentation) with non-ASCII text left as it is. Invalid UTF-8
  // becomes the replacement character, where the default handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A GET or a POST of `body` whose reply body is returned on status 200.
Result<std::string> Exchange(HandlePool& pool, const char* method, const std::string& url,
                             const std::map<std::string, std::string>& own,
                             const std::map<std::string, std::string>& stored,
                             const std::string* body, const ContextPtr& ctx) {
  // A context that has already ended costs neither a handle nor a connection.
  if (ctx && ctx->Done()) return Fail(TransportError(method, url, ctx->Err().text()));
  auto headers = BuildHeaderList(own, stored);
  if (!headers) return Fail(TransportError(method, url, headers.error().text()));
  HandlePool::Lease lease(pool);
  if (lease.get() == nullptr) return Fail(TransportError(method, url, "out of memory"));
  CURL* h = lease.get();
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets the body hold zero bytes; without it curl would measure the text with
    // strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // curl keeps this pointer and does not copy the data, so `body` must stay alive and unchanged
    // until Perform has returned.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  StringSink sink;
  Transfer t;
  t.accept = Accept::kExactly200;
  t.sink = &sink;
  HandlePool::Outcome out;
  {
    // The abort guard lives just for the transfer and is gone before the outcome is examined.
    http::AbortWhenDone abort(h, ctx.get());
    out = pool.Perform(h, url, headers->get(), t);
  }
  // Both conditions are needed: the curl code alone does not tell that the context was the reason
  // for the abort, and the context may end just after a transfer that succeeded.
  if (out.rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->Done()) {
    return Fail(TransportError(method, url, ctx->Err().text()));
  }
  // Tested before the curl code, so a refused status is reported as that status even when the
  // transfer also ended with an error code.
  if (t.decided && t.refused) return Fail(StatusError(t.status, t.statusLine));
  if (out.rc != CURLE_OK) return Fail(TransportError(method, url, out.reason, out.rc));
  return std::move(sink.body);
}

}  // namespace

// Keeps the pool, and with it the curl headers, out of the public header.
struct HTTPClient::Impl {
  explicit Impl(Duration timeout) : pool(timeout) {}
  http::HandlePool pool;
};

HTTPClient::HTTPClient(std::string baseURL, Duration timeout, std::shared_ptr<Reporter> reporter)
    : impl_(std::make_unique<Impl>(timeout)),
      baseURL_(std::move(baseURL)),
      reporter_(std::move(reporter)) {
  http::GlobalInit();
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
HTTPClient::~HTTPClient() = default;

void HTTPClient::SetHeader(const std::string& key, const std::string& value) {
  std::unique_lock lock(mu_);
  // Kept under the spelling given, and GetHeader looks up that exact spelling; names are compared
  // without regard to case only in headersFor.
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
    // Removes every stored spelling of the name first. With "authorization" stored and
    // "Authorization" in `extra`, a plain assignment would leave both in the map and so two values
    // for one header.
    std::erase_if(merged,
                  [&](const auto& kv) { return http::CanonicalHeaderKey(kv.first) == name; });
    merged[key] = value;
  }
  return merged;
}

const std::string& HTTPClient::BaseURL() const { return baseURL_; }

Result<std::string> HTTPClient::Get(
    const std::string& path, const std::vector<std::map<std::string, std::string>>& queryParams,
    const Headers& extra, const ContextPtr& ctx) {
  std::string address = baseURL_ + path;
  // Without a query map the address is used as it stands, neither checked here nor re-encoded.
  if (!queryParams.empty()) {
    Status parsed = CheckURL(address);
    if (!parsed) return Fail(Wrap("解析URL失败", parsed.error()));
    // Split off the fragment and the query, merge the query with the given map and
    // re-encode it with its keys in ascending order.
    std::string fragment;
    bool hasFragment = false;
    // The fragment is cut off before the query is looked for, because a "?" behind the "#" belongs
    // to the fragment.
    if (size_t hash = address.find('#'); hash != std::string::npos) {
      fragment = address.substr(hash + 1);
      // An empty fragment is dropped, so a lone trailing "#" does not come back.
      hasFragment = !fragment.empty();
      address.resize(hash);
    }
    std::string query;
    if (size_t q = address.find('?'); q != std::string::npos) {
      query = address.substr(q + 1);
      address.resize(q);
    }
    http::QueryValues values = http::ParseQuery(query);
    // Adds to the values already in the address instead of replacing them: "/list?b=2#top" with
    // {a: 1, b: 3} keeps b=2 and gains b=3 and a=1, and "#top" is put back at the end.
    for (const auto& [key, value] : queryParams.front()) values[key].push_back(value);
    std::string encoded = http::EncodeQuery(values);
    if (!encoded.empty()) address += "?" + encoded;
    if (hasFragment) address += "#" + fragment;
  }
  reporter_->Linef(ReportLevel::kDetail, "request url： {}", address);
  return Exchange(impl_->pool, "GET", address, {}, headersFor(extra), nullptr, ctx);
}

Result<std::string> HTTPClient::PostJSON(const std::string& path, const Json& data,
                                         const Headers& extra, const ContextPtr& ctx) {
  std::string address = baseURL_ + path;
  // Has to come before DumpJson, which cannot report a value that JSON has no form for.
  Status encodable = CheckEncodable(data);
  if (!encodable) return Fail(encodable.error());
  std::string body = DumpJson(data);
  // The masking is done on a copy; `body` was dumped before it and is sent with the real values.
  Json shown = data;
  MaskPasswords(shown);
  reporter_->Linef(ReportLevel::kDetail, "request url, body is : {} {}", address, DumpJson(shown));
  return Exchange(impl_->pool, "POST", address, {{"Content-Type", "application/json"}},
                  headersFor(extra), &body, ctx);
}

Result<std::string> HTTPClient::UploadFiles(
    const std::string& url, const std::string& filesPrefix,
    const std::map<std::string, std::vector<std::string>>& files,
    const std::map<std::string, std::string>& formFields, const ContextPtr& ctx,
    const Headers& extra) {
  if (ctx && ctx->Done()) return Fail(TransportError("POST", url, ctx->Err().text()));
  auto headers = BuildHeaderList({}, headersFor(extra));
  if (!headers) return Fail(TransportError("POST", WithoutQuery(url), headers.error().text()));
  http::HandlePool::Lease lease(impl_->pool);
  if (lease.get() == nullptr)
    return Fail(TransportError("POST", WithoutQuery(url), "out of memory"));
  CURL* h = lease.get();
  // Declared after the lease, so the form is freed before the handle goes back to the pool.
  MimePtr mime(curl_mime_init(h));
  if (!mime) return Fail(TransportError("POST", WithoutQuery(url), "out of memory"));

  // Every file is checked before anything is sent; its content is read while sending.
  std::vector<std::unique_ptr<http::FilePartSource>> sources;
  if (Status added = http::AddUploadParts(mime.get(), filesPrefix, files, formFields, &sources);
      !added) {
    return Fail(added.error());
  }
  if (CURLcode rc = curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get()); rc != CURLE_OK) {
    return Fail(Wrap("关闭multipart writer失败", Error(curl_easy_strerror(rc))));
  }
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);

  StringSink sink;
  Transfer t;
  t.accept = Accept::kExactly200;
  // Keeps the body of a refused reply, which becomes the error text below.
  t.keepRefusedBody = true;
  t.sink = &sink;
  http::HandlePool::Outcome out;
  {
    // The inner block ends the progress display before the transfer is counted and any error is
    // returned.
    CurlTransferProgress progress(h, CurlTransferProgress::Direction::kUpload, ctx.get());
    out = impl_->pool.Perform(h, url, headers->get(), t);
  }
  CountTransfer(h, /*upload=*/true);
  if (out.rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->Done()) {
    return Fail(TransportError("POST", url, ctx->Err().text()));
  }
  // A file that could not be read also breaks the transfer, so the sources are asked before the
  // curl code; otherwise the error would name the transport and not the file.
  for (const auto& src : sources) {
    if (src->failure) {
      return Fail(Wrap(fmt::format("复制文件 {} 内容失败", src->path), *src->failure));
    }
  }
  // A refusal is let through here even with a curl error, so that the caller gets the server's
  // answer from the next check.
  if (out.rc != CURLE_OK && !(t.decided && t.refused)) {
    return Fail(TransportError("POST", WithoutQuery(url), out.reason, out.rc));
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
  http::HandlePool::Lease lease(impl_->pool);
  if (lease.get() == nullptr) return Fail(Wrap("创建请求失败", Error("out of memory")));
  CURL* h = lease.get();
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);

  Transfer t;
  // The sink keeps a reference to `t` and reads the reply's headers from it when it opens the
  // file, so `t` is declared first and outlives it.
  FileSink sink(localPath, t);
  t.accept = Accept::kAny2xx;
  t.sink = &sink;
  http::HandlePool::Outcome out;
  {
    CurlTransferProgress progress(h, CurlTransferProgress::Direction::kDownload);
    out = impl_->pool.Perform(h, url, headers->get(), t);
  }
  CountTransfer(h, /*upload=*/false);

  if (t.decided && t.refused) return Fail(StatusError(t.status, t.statusLine));
  // The sink's own errors come before the curl code, which would only say that the transfer
  // stopped. After a create error there is no file to discard; after a write error the ".part"
  // file is removed.
  if (sink.createError()) return Fail(Wrap("创建本地文件失败", *sink.createError()));
  if (sink.writeError()) {
    sink.Discard();
    return Fail(Wrap("下载文件写入失败", *sink.writeError()));
  }
  if (out.rc != CURLE_OK) {
    Error cause = TransportError("GET", WithoutQuery(url), out.reason, out.rc);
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
  // The file gets its final name only here, after all error checks, so a failed download never
  // replaces an existing file of that name.
  if (Status closed = sink.Close(); !closed) {
    sink.Discard();
    return Fail(Wrap("下载文件写入失败", closed.error()));
  }
  return sink.path();
}

std::shared_ptr<HTTPClient> NewHTTPClient(const std::string& baseURL, Duration timeout,
                                          std::shared_ptr<Reporter> reporter) {
  return std::make_shared<HTTPClient>(baseURL, timeout, std::move(reporter));
}

}  // namespace orvalo
