// One HTTP exchange with a server on 127.0.0.1 through libcurl, for the router tests.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvalo::testing {

// Call builds a fresh libcurl handle for each exchange, runs it blocking, and returns everything
// in one CallResult. AppendBody fills the body and header strings while the transfer runs; the
// remaining fields are set once it ends. A failed exchange leaves status at 0, yet body and
// headers keep whatever arrived before the failure.
struct CallResult {
  long status = 0;
  std::string body;
  std::string contentType;
  std::string headers;   // the reply's header lines as received
  std::string error;     // libcurl's error; empty on a completed exchange
  std::string redirect;  // the address a redirect reply leads to (not followed)
  std::chrono::milliseconds took{0};
};

// Serves as both the body and the header callback. libcurl may call it many times per reply, and
// returning a count other than size * n would abort the transfer.
inline size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// `headerLines` ("Name: value") are sent with the request.
inline CallResult Call(uint16_t port, const std::string& method, const std::string& path,
                       const std::string& body = "", long timeoutMs = 20000,
                       const std::vector<std::string>& headerLines = {}) {
  CallResult r;
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps proxy settings in the environment from diverting loopback requests.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  curl_slist* headers = nullptr;
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl does not copy these bytes, so body must live until the transfer ends; the explicit
    // size lets it hold NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // A name without a value removes the header, so a large body is not held back waiting for a
    // 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
  }
  for (const std::string& line : headerLines) headers = curl_slist_append(headers, line.c_str());
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  if (rc != CURLE_OK) {
    r.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle owns this string and the redirect address, so both are copied before cleanup;
    // null means the reply had none.
    char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    if (ct != nullptr) r.contentType = ct;
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) r.redirect = location;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

}  // namespace orvalo::testing
