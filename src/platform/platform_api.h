// The one way to the platform: exchanges of the catalogue (exchanges.h) sent with a bearer
// token, their reply wrapper decoded and judged in one place.
//
// PlatformAPI is the wire: it sends one exchange and returns the reply body. Services hold
// it through this interface (their unit tests may fake it) and use Call() on top, which
// turns the reply into its record and a failure into an Error of one of three kinds:
//   - the exchange failed: the client's error (an HTTPError payload for a refused HTTP
//     status, a TransportFault for no reply at all);
//   - the body is not the reply record: the decoder's text, with an UnreadableReply payload;
//   - the reply's code says failure: "code: <code>, message: <message>", with a
//     PlatformRefusal payload.
// Every failure also says what it means for the caller (FailureOf): a refused token, a
// time-out, a name already taken, a job set the platform does not know, a result that
// does not exist yet. Callers branch on that, never on an error's text, and word their
// own messages from the payloads.
//
// Thread-safety: one PlatformAPI may be used by any number of threads at once; the token
// goes with each exchange, never into shared state.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/reporter.h"
#include "client/http_client.h"
#include "models/record.h"
#include "platform/exchanges.h"

namespace orvalo {

// The bearer token an exchange goes with; std::nullopt sends none (the login).
using Bearer = std::optional<std::string_view>;

class PlatformAPI {
 public:
  virtual ~PlatformAPI() = default;

  // Sends one exchange to the platform's base address + `path`: a GET with `query`, or a
  // POST with `body` as JSON. Returns the reply body on HTTP 200. When `ctx` ends, the
  // exchange is abandoned ("context canceled"); null: only the time-out bounds it.
  [[nodiscard]] virtual Result<std::string> Send(const ContextPtr& ctx, Bearer token, Method method,
                                                 std::string_view path, const Query& query,
                                                 const Json* body) = 0;

  // Multipart upload of `files` (field "files", named relative to `filesPrefix`) and the
  // text `fields` to the presigned address `url`; see HTTPClient::UploadFiles.
  [[nodiscard]] virtual Result<std::string> Upload(
      const ContextPtr& ctx, Bearer token, const std::string& url, const std::string& filesPrefix,
      const std::vector<std::string>& files, const std::map<std::string, std::string>& fields) = 0;

  // Streams the presigned address `url` into the directory `dir`; the written file's
  // path. See HTTPClient::DownloadFile.
  [[nodiscard]] virtual Result<std::string> Download(Bearer token, const std::string& url,
                                                     const std::string& dir) = 0;
};

// The platform at `baseURL`, each exchange bounded by `timeout` (0: none). The requests are
// reported to `reporter` as detail lines (HTTPClient).
std::shared_ptr<PlatformAPI> NewPlatformAPI(
    const std::string& baseURL, Duration timeout,
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());
// The platform reached through an existing client (its stored headers go with every exchange).
std::shared_ptr<PlatformAPI> NewPlatformAPI(std::shared_ptr<HTTPClient> client);

// Payload of the error of a reply whose code says failure. Body is the reply as received.
struct PlatformRefusal {
  std::string Code;
  std::string Message;
  std::string Body;
};

// Payload of the error of a reply that is not the expected record.
struct UnreadableReply {
  std::string Body;
};

// What a failed exchange means for its caller.
enum class ExchangeFailure {
  kOther,
  // The platform did not accept the token (HTTP 401, or its code "Unauthorized"); it did
  // nothing, so the exchange may be repeated with a new login.
  kRefusedToken,
  // The client's own time-out ended the exchange.
  kTimedOut,
  // Presign, upload, binding or submission: the package, application or job-set name is in
  // use already (codes "PackageExists" and "NameExists"); nothing was made.
  kNameTaken,
  // Details: the platform does not know the job set (code "NotFound" in any letter case,
  // or a message that says "not found").
  kJobSetUnknown,
  // Results: the result package does not exist yet ("query qtx job: record not found").
  kResultNotYet,
};

// The meaning of `e`, also through wrapping: the one Call() or ReadReply() recorded, else
// what the error itself shows (a refused token or a time-out), else kOther.
ExchangeFailure FailureOf(const Error& e);

// The meaning of a failure of an exchange of `family`; Call() and ReadReply() record it.
ExchangeFailure ClassifyFailure(Family family, const Error& e);

// `e` with its meaning for an exchange of `family` recorded (see FailureOf).
Error Classified(Family family, Error e);

// True when the platform refused the exchange's token, also through wrapping.
inline bool IsUnauthorized(const Error& e) {
  return FailureOf(e) == ExchangeFailure::kRefusedToken;
}

// A decoded reply and the body it was read from (callers print the body as received).
template <class Reply>
struct Replied {
  Reply reply;
  std::string body;
};

namespace platform_wire {

// Whether a reply's wrapper says success: code "OK" for text codes, 200 for numeric ones;
// a record without a code is always a success.
template <class Reply>
bool Succeeded(const Reply& r) {
  if constexpr (!requires { r.Code; }) {
    return true;
  } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r.Code)>, std::string>) {
    return r.Code == "OK";
  } else {
    return r.Code == 200;
  }
}

template <class Reply>
PlatformRefusal Refusal(const Reply& r, std::string body) {
  PlatformRefusal out;
  if constexpr (!requires { r.Code; }) {
    // Only replies with a code are ever refused.
  } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r.Code)>, std::string>) {
    out.Code = r.Code;
  } else {
    out.Code = std::to_string(r.Code);
  }
  if constexpr (requires { r.Message; }) {
    out.Message = r.Message;
  } else if constexpr (requires { r.Msg; }) {
    out.Message = r.Msg;
  }
  out.Body = std::move(body);
  return out;
}

// A binding reply says success with a "bindingID" above 0 inside its message; its failure
// texts are the message itself (id 0 or below) or the decoder's (message not JSON).
Status JudgeBinding(const BindingResponse& reply, const std::string& body);

template <class Request>
Json RequestBody(const Request& request) {
  if constexpr (std::is_same_v<Request, Json>) {
    return request;
  } else {
    return ToJson(request);
  }
}

}  // namespace platform_wire

// Reads a reply body of an exchange of `family` into its record and judges it (see the
// header comment for the failures); also for replies that do not come from an exchange of
// the catalogue (an upload's).
template <class Reply>
[[nodiscard]] Result<Reply> ReadReply(const std::string& body, Family family) {
  Result<Reply> reply = DecodeJson<Reply>(body);
  if (!reply) {
    return Fail(
        Classified(family, Error::WithPayload(reply.error().text(), UnreadableReply{body})));
  }
  if constexpr (std::is_same_v<Reply, BindingResponse>) {
    if (Status judged = platform_wire::JudgeBinding(*reply, body); !judged) {
      return Fail(Classified(family, judged.error()));
    }
  } else if (!platform_wire::Succeeded(*reply)) {
    PlatformRefusal refusal = platform_wire::Refusal(*reply, body);
    std::string text = fmt::format("code: {}, message: {}", refusal.Code, refusal.Message);
    return Fail(Classified(family, Error::WithPayload(std::move(text), std::move(refusal))));
  }
  return reply;
}

// Sends `request` as exchange `ex` with `token` and reads the reply into its record. One
// attempt: the login policy for a refused token is PlatformSession's (platform_session.h).
// An exchange that AbandonedWithCaller names is abandoned when `ctx` ends
// (PlatformAPI::Send); any other runs to its reply or its time-out.
template <class Request, class Reply>
[[nodiscard]] Result<Replied<Reply>> Call(PlatformAPI& api, const Exchange<Request, Reply>& ex,
                                          Bearer token, const Request& request,
                                          const ContextPtr& caller = nullptr) {
  const ContextPtr ctx = AbandonedWithCaller(ex.family) ? caller : nullptr;
  Result<std::string> body = [&] {
    if constexpr (std::is_same_v<Request, Query>) {
      return api.Send(ctx, token, ex.method, ex.path, request, nullptr);
    } else {
      const Json json = platform_wire::RequestBody(request);
      return api.Send(ctx, token, ex.method, ex.path, Query{}, &json);
    }
  }();
  if (!body) return Fail(Classified(ex.family, body.error()));
  Result<Reply> reply = ReadReply<Reply>(*body, ex.family);
  if (!reply) return Fail(reply.error());
  return Replied<Reply>{std::move(*reply), std::move(*body)};
}

// The body of a failed reply when the failure carries one (refused or unreadable), else
// empty text.
std::string ReplyBodyOf(const Error& e);

}  // namespace orvalo
