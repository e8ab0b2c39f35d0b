/*
 * Runs HTTP exchanges through libcurl and turns what happens into the client's state and errors.
 * HandlePool::Perform sets a handle's options and gives both callbacks the same Transfer: OnHeader
 * fills in status and headers, then OnWrite settles at the first body bytes whether the reply is
 * accepted and passes them to the sink, keeps them as a refused body or stops the transfer. The
 * other functions serve the steps around an exchange: checking the address, building the header
 * list, making errors with payloads and tying a transfer to a context.
 */
#include "client/curl_exchange.h"

#include <fmt/format.h>

#include <cctype>

#include "base/http_status.h"
#include "base/metrics.h"
#include "client/http_client.h"
#include "client/http_util.h"

namespace orvalo::http {
namespace {

constexpr long kReceiveBufferSize = 256L << 10;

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
    // Reads at most three digits: "404 Not Found" goes 4, 40, 404. A line without a number leaves
    // 0, which Accepted refuses.
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    t->status = code;
    // HTTP/2 and later carry no reason phrase, so their text is made from the code.
    if (version.starts_with("HTTP/1")) {
      t->statusLine = std::string(rest);
    } else {
      t->statusLine = fmt::format("{} {}", code, StatusText(code));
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
    // A header that comes twice keeps only its last value.
    t->headers[name] = std::string(value);
  }
  return total;
}

// Decide acts only once, so the status must be final at the first body byte; it is, because
// libcurl does not pass on the body of a redirect it follows.
size_t OnWrite(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t total = size * nmemb;
  t->Decide();
  if (t->refused) {
    // This ends curl_easy_perform with CURLE_WRITE_ERROR, as a stopped sink does; refused and
    // sinkStopped tell the two apart.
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

// Lowers all but the first letter: "GET" becomes "Get".
std::string MethodName(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error TransportError(std::string_view method, const std::string& url, const std::string& reason,
                     CURLcode rc) {
  return Error::WithPayload(fmt::format("{} \"{}\": {}", MethodName(method), url, reason),
                            TransportFault{rc == CURLE_OPERATION_TIMEDOUT});
}

Error StatusError(long code, const std::string& message) {
  return Error::WithPayload(message, HTTPError{code, message});
}

Result<SlistPtr> BuildHeaderList(const std::map<std::string, std::string>& own,
                                 const std::map<std::string, std::string>& stored) {
  // Own names are used as written, so a stored header replaces one only if the own name is already
  // canonical.
  std::map<std::string, std::string> final_ = own;
  for (const auto& [key, value] : stored) {
    if (!ValidHeaderName(key)) {
      return Fail(fmt::format("invalid header field name \"{}\"", key));
    }
    std::string name = CanonicalHeaderKey(key);
    if (!ValidHeaderValue(value)) {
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
    // From the second header on, next is the head that list already owns: reset without release
    // would free the list just extended. Until the append succeeds, list stays the owner, so the
    // early return frees it.
    list.release();
    list.reset(next);
  }
  return list;
}

std::string WithoutQuery(const std::string& url) {
  size_t q = url.find_first_of("?#");
  return q == std::string::npos ? url : url.substr(0, q);
}

Status CheckURL(const std::string& url, bool showQuery) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail("out of memory");
  // The flag lets unsupported schemes parse; Perform's protocol list is what limits requests to
  // http and https.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Fail(fmt::format("parse \"{}\": {}", showQuery ? url : WithoutQuery(url),
                            curl_url_strerror(rc)));
  }
  return Ok();
}

namespace {

int AbortIfDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

}  // namespace

AbortWhenDone::AbortWhenDone(CURL* handle, const Context* ctx) : handle_(handle), ctx_(ctx) {
  if (handle_ == nullptr || ctx_ == nullptr) return;
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &AbortIfDone);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, const_cast<Context*>(ctx_));
  // libcurl calls the progress function only while NOPROGRESS is 0.
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
}

// A pooled handle can outlive the context, so its pointer is taken out again.
AbortWhenDone::~AbortWhenDone() {
  if (handle_ == nullptr || ctx_ == nullptr) return;
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, nullptr);
}

HandlePool::Outcome HandlePool::Perform(CURL* h, const std::string& url, curl_slist* headers,
                                        Transfer& t) {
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
  std::string proxy = ProxyForURL(url);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (timeout_.count() > 0) {
    // Rounding up keeps a tiny limit in force: 0.3 ms becomes 1, while 0 would mean no limit to
    // libcurl.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout_).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  // libcurl does not copy the list; the caller must keep it until the transfer ends.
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
  // errbuf ends with this call but the handle does not, so libcurl must forget the buffer.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // Refusal is tested first because a 404 whose body OnWrite cut off also has a failing rc. A
  // transfer stopped by its sink counts as a transport error.
  CountPlatformExchange(t.decided && t.refused ? PlatformOutcome::kHTTPError
                        : out.rc != CURLE_OK   ? PlatformOutcome::kTransportError
                                               : PlatformOutcome::kOk);
  return out;
}

}  // namespace orvalo::http
