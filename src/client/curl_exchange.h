// The libcurl side of the HTTP client's exchanges: owners of libcurl's objects, the state
// of one exchange as libcurl's callbacks fill it, the request header list, the client's
// error texts, and the pool of easy handles, which keep their connections open between
// the requests of one client.
#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace orvalo::http {

// Initialises libcurl once per process.
void GlobalInit();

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

// "Get "http://...": <reason>", with a TransportFault payload saying whether libcurl's
// code `rc` is its time-out.
Error TransportError(std::string_view method, const std::string& url, const std::string& reason,
                     CURLcode rc = CURLE_OK);
// The error of a refused status, with its HTTPError payload.
Error StatusError(long code, const std::string& message);

// The headers of one request: the operation's own, then the stored ones under their
// canonical names (replacing an own header of the same name), and an empty "Expect:" so
// that large bodies are sent without waiting for an interim reply.
Result<SlistPtr> BuildHeaderList(const std::map<std::string, std::string>& own,
                                 const std::map<std::string, std::string>& stored);

// A presigned address carries its signature in the query: error texts, which callers and
// logs see, show the address without query and fragment.
std::string WithoutQuery(const std::string& url);
// A parse check of an address, with a message in the form "parse "<url>": <reason>".
Status CheckURL(const std::string& url, bool showQuery = true);

// Aborts the transfer of `handle` (CURLE_ABORTED_BY_CALLBACK) once `ctx` ends: libcurl
// asks whenever data moves and about once a second while it waits, so a cancelled exchange
// ends within about a second wherever it stands (connecting, sending, awaiting the reply).
// Nothing is set without a context. Must be destroyed before the handle is reused.
class AbortWhenDone {
 public:
  AbortWhenDone(CURL* handle, const Context* ctx);
  ~AbortWhenDone();
  AbortWhenDone(const AbortWhenDone&) = delete;
  AbortWhenDone& operator=(const AbortWhenDone&) = delete;

 private:
  CURL* handle_;
  const Context* ctx_;
};

// The easy handles of one client: each request leases one and gives it back when done, so
// later requests reuse its open connections. At most a few idle handles are kept.
class HandlePool {
 public:
  // `timeout` bounds each whole exchange; 0 means none.
  explicit HandlePool(Duration timeout) : timeout_(timeout) {}

  // A handle taken from the pool for one request, given back when done.
  class Lease {
   public:
    explicit Lease(HandlePool& pool) : pool_(pool) {
      {
        std::lock_guard lock(pool_.mu_);
        if (!pool_.idle_.empty()) {
          handle_ = std::move(pool_.idle_.back());
          pool_.idle_.pop_back();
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
      std::lock_guard lock(pool_.mu_);
      if (pool_.idle_.size() < kMaxIdleHandles) pool_.idle_.push_back(std::move(handle_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_.get(); }

   private:
    HandlePool& pool_;
    EasyPtr handle_;
  };

  struct Outcome {
    CURLcode rc = CURLE_OK;
    std::string reason;  // libcurl's description of a failure
  };

  // Sets the options shared by every request and runs it.
  Outcome Perform(CURL* h, const std::string& url, curl_slist* headers, Transfer& t);

 private:
  static constexpr size_t kMaxIdleHandles = 16;

  Duration timeout_{};
  std::mutex mu_;
  std::vector<EasyPtr> idle_;
};

}  // namespace orvalo::http
