/*
 * Sends the platform's exchanges over HTTP and gives failures a meaning that callers can branch
 * on. HTTPPlatform maps each call onto the shared client and keeps no token, since that arrives
 * with the call. On a failure, Call() and ReadReply() go through Classified, which attaches what
 * ClassifyFailure finds, and FailureOf reads it back later. Binding replies are judged separately
 * by JudgeBinding, because their success is an id inside the message text.
 */
#include "platform/platform_api.h"

#include <cctype>
#include <utility>

namespace orvalo {
namespace {

// The request's own headers: the bearer token, when the exchange goes with one.
Headers BearerHeader(Bearer token) {
  // Without a token no Authorization header is added, as the login needs; a token "abc" gives
  // "Authorization: Bearer abc".
  if (!token) return {};
  return {{"Authorization", "Bearer " + std::string(*token)}};
}

class HTTPPlatform : public PlatformAPI {
 public:
  explicit HTTPPlatform(std::shared_ptr<HTTPClient> client) : client_(std::move(client)) {}

  Result<std::string> Send(const ContextPtr& ctx, Bearer token, Method method,
                           std::string_view path, const Query& query, const Json* body) override {
    const std::string address(path);
    if (method == Method::kGet) {
      std::vector<std::map<std::string, std::string>> params;
      // An empty query is passed as no parameter map at all, not as one empty map.
      if (!query.empty()) params.push_back(query);
      return client_->Get(address, params, BearerHeader(token), ctx);
    }
    // A null body is sent as an empty JSON object.
    return client_->PostJSON(address, body != nullptr ? *body : Json::object(), BearerHeader(token),
                             ctx);
  }

  Result<std::string> Upload(const ContextPtr& ctx, Bearer token, const std::string& url,
                             const std::string& filesPrefix, const std::vector<std::string>& files,
                             const std::map<std::string, std::string>& fields) override {
    return client_->UploadFiles(url, filesPrefix, {{"files", files}}, fields, ctx,
                                BearerHeader(token));
  }

  Result<std::string> Download(Bearer token, const std::string& url,
                               const std::string& dir) override {
    return client_->DownloadFile(url, dir, BearerHeader(token));
  }

 private:
  const std::shared_ptr<HTTPClient> client_;
};

}  // namespace

std::shared_ptr<PlatformAPI> NewPlatformAPI(const std::string& baseURL, Duration timeout,
                                            std::shared_ptr<Reporter> reporter) {
  return NewPlatformAPI(NewHTTPClient(baseURL, timeout, std::move(reporter)));
}

std::shared_ptr<PlatformAPI> NewPlatformAPI(std::shared_ptr<HTTPClient> client) {
  return std::make_shared<HTTPPlatform>(std::move(client));
}

namespace {

// The recorded meaning of a failure (see Classified).
struct FailureMeaning {
  ExchangeFailure kind;
};

std::string Lower(std::string s) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, and bytes of UTF-8 text can be negative where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the error shows whatever the exchange: a refused token or a time-out.
ExchangeFailure GeneralMeaning(const Error& e) {
  if (const HTTPError* h = e.find<HTTPError>(); h != nullptr && h->StatusCode == 401) {
    return ExchangeFailure::kRefusedToken;
  }
  if (const auto* r = e.find<PlatformRefusal>(); r != nullptr && r->Code == "Unauthorized") {
    return ExchangeFailure::kRefusedToken;
  }
  if (const auto* t = e.find<TransportFault>(); t != nullptr && t->TimedOut) {
    return ExchangeFailure::kTimedOut;
  }
  return ExchangeFailure::kOther;
}

}  // namespace

ExchangeFailure ClassifyFailure(Family family, const Error& e) {
  // General meanings come first, so a 401 or a time-out reads the same for every family.
  if (ExchangeFailure general = GeneralMeaning(e); general != ExchangeFailure::kOther) {
    return general;
  }
  const PlatformRefusal* refusal = e.find<PlatformRefusal>();
  if (refusal == nullptr) return ExchangeFailure::kOther;
  switch (family) {
    case Family::kDetails:
      // The message is lowered as well, so "Job Not Found" matches whatever the code says.
      if (Lower(refusal->Code) == "notfound" ||
          Lower(refusal->Message).find("not found") != std::string::npos) {
        return ExchangeFailure::kJobSetUnknown;
      }
      break;
    case Family::kResults:
      // The whole message must match exactly; any other wording ends as kOther.
      if (refusal->Message == "query qtx job: record not found") {
        return ExchangeFailure::kResultNotYet;
      }
      break;
    case Family::kPresign:
    case Family::kUpload:
    case Family::kBinding:
    case Family::kSubmit:
      if (refusal->Code == "PackageExists" || refusal->Code == "NameExists") {
        return ExchangeFailure::kNameTaken;
      }
      break;
    default:
      break;
  }
  return ExchangeFailure::kOther;
}

Error Classified(Family family, Error e) {
  // The kind has to be worked out before the next line moves from e.
  const ExchangeFailure kind = ClassifyFailure(family, e);
  return Error::Tagged(std::move(e), FailureMeaning{kind});
}

ExchangeFailure FailureOf(const Error& e) {
  // A recorded kOther is final; the general test runs only when no meaning was recorded.
  if (const auto* m = e.find<FailureMeaning>()) return m->kind;
  return GeneralMeaning(e);
}

namespace platform_wire {

Status JudgeBinding(const BindingResponse& reply, const std::string& body) {
  // The reply's own code is read only for a taken name: success is the binding id.
  const Json whole = ParseJsonText(body).value_or(Json());
  std::string code;
  if (whole.is_object()) {
    if (auto it = whole.find("code"); it != whole.end() && it->is_string()) code = *it;
  }
  // Tested before the message is decoded: a plain-text message would otherwise end as an
  // UnreadableReply, and ClassifyFailure could not report kNameTaken.
  if (code == "NameExists") {
    return Fail(Error::WithPayload(fmt::format("code: {}, message: {}", code, reply.Message),
                                   PlatformRefusal{code, reply.Message, body}));
  }
  // The message is itself JSON text: {"bindingID": 17} succeeds, while {"bindingID": 0} decodes
  // but becomes a refusal below. If decoding fails, the payload keeps the whole body, not just the
  // message.
  Result<BindingResult> result = DecodeJson<BindingResult>(reply.Message);
  if (!result) return Fail(Error::WithPayload(result.error().text(), UnreadableReply{body}));
  if (result->BindingID > 0) return Ok();
  return Fail(Error::WithPayload(reply.Message, PlatformRefusal{code, reply.Message, body}));
}

}  // namespace platform_wire

std::string ReplyBodyOf(const Error& e) {
  // An HTTPError or a TransportFault alone matches neither payload and gives empty text.
  if (const auto* r = e.find<PlatformRefusal>()) return r->Body;
  if (const auto* u = e.find<UnreadableReply>()) return u->Body;
  return {};
}

}  // namespace orvalo
