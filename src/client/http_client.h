// The HTTP client through which every service talks to the platform.
//
// One client per service: each has its own time-out, base address and header map, and
// keeps its connections open for reuse by its later requests. The client moves bytes and
// reports transport and HTTP status failures; it interprets nothing of the platform's
// JSON envelopes.
//
// Status rules: JSON exchanges (Get, PostJSON) and uploads accept exactly 200; downloads
// accept any 2xx. A refused status is an Error whose text is the status line ("404 Not
// Found"), or the reply body for a failed upload, carrying an HTTPError payload with the
// code (find<HTTPError>()).
//
// Thread-safety: every member function may be called from any thread at once. The header
// map is guarded by a read-write lock and each request works on its own copy of it.
// Requests are bounded by the client's time-out and, when given one, by a cancellation
// context: an exchange whose context ends is aborted ("context canceled") within about a
// second, whatever it was waiting for.
//
// The JSON exchanges (Get, PostJSON) report the address they go to (and PostJSON its body,
// passwords masked) as detail lines through the client's reporter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/reporter.h"
#include "client/http_paths.h"
#include "models/record.h"

namespace orvalo {

// Header name -> value.
using Headers = std::map<std::string, std::string>;

// Payload of the error for a reply with an unaccepted status; the error's text is Message.
struct HTTPError {
  int64_t StatusCode = 0;
  std::string Message;
};

// Payload of the error of an exchange that got no reply (refused connection, broken
// transfer, time-out). TimedOut: the client's own time-out ended it.
struct TransportFault {
  bool TimedOut = false;
};

class HTTPClient {
 public:
  // `timeout` bounds each whole exchange (connect to last byte); 0 means no time-out.
  // `reporter` receives the request lines.
  HTTPClient(std::string baseURL, Duration timeout,
             std::shared_ptr<Reporter> reporter = FullTerminalReporter());
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Stores or replaces one header sent with every later request (under its canonical
  // name, e.g. "authorization" goes out as "Authorization").
  void SetHeader(const std::string& key, const std::string& value);
  // The stored value, or empty text when absent.
  std::string GetHeader(const std::string& key) const;
  // A copy of all stored headers.
  std::map<std::string, std::string> GetHeaders() const;

  // GET BaseURL+path. With a query map (only the first is used) the address's query is
  // merged with it and re-encoded with keys in ascending order. Reports the address. Returns
  // the body on 200.
  //
  // Every request function takes `extra`: headers sent with that request only, replacing a
  // stored header of the same (case-insensitive) name. A value that differs per caller (a
  // bearer token) goes there, so that concurrent callers never see each other's.
  [[nodiscard]] Result<std::string> Get(
      const std::string& path,
      const std::vector<std::map<std::string, std::string>>& queryParams = {},
      const Headers& extra = {}, const ContextPtr& ctx = nullptr);

  // POST BaseURL+path with `data` as JSON. Reports the address and the body with every
  // "password" member masked. Returns the body on 200.
  [[nodiscard]] Result<std::string> PostJSON(const std::string& path, const Json& data,
                                             const Headers& extra = {},
                                             const ContextPtr& ctx = nullptr);

  // Multipart POST to the complete address `url`: first the text fields of `formFields`,
  // then one file part per path of `files` (field name -> paths), named by the path
  // relative to `filesPrefix`, escaped as one URL path segment. File contents are streamed
  // from disk while sending; memory use does not grow with the file sizes. Returns the body
  // on 200; another status is an error whose text is the reply body (or the status line
  // when the body is empty). When `ctx` ends the transfer is aborted ("context canceled").
  [[nodiscard]] Result<std::string> UploadFiles(
      const std::string& url, const std::string& filesPrefix,
      const std::map<std::string, std::vector<std::string>>& files,
      const std::map<std::string, std::string>& formFields, const ContextPtr& ctx = nullptr,
      const Headers& extra = {});

  // GET the complete address `url` and stream the body into the directory `localPath`,
  // under the last element of the name given by "Content-Disposition", else "file.zip".
  // Any 2xx is accepted. The body is written to "<name>.part" and renamed when complete; a
  // partly written file is removed on failure. Returns the path of the written file.
  [[nodiscard]] Result<std::string> DownloadFile(const std::string& url,
                                                 const std::string& localPath,
                                                 const Headers& extra = {});

  const std::string& BaseURL() const;

 private:
  // The stored headers with `extra` laid over them.
  Headers headersFor(const Headers& extra) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string baseURL_;
  const std::shared_ptr<Reporter> reporter_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> headers_;
};

std::shared_ptr<HTTPClient> NewHTTPClient(
    const std::string& baseURL, Duration timeout,
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

}  // namespace orvalo
