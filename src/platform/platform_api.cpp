#include "platform/platform_api.h"

#include <utility>

namespace orvalo {
namespace {

// The request's own headers: the bearer token, when the exchange goes with one.
Headers BearerHeader(Bearer token) {
  if (!token) return {};
  return {{"Authorization", "Bearer " + std::string(*token)}};
}

class HTTPPlatform : public PlatformAPI {
 public:
  explicit HTTPPlatform(std::shared_ptr<HTTPClient> client) : client_(std::move(client)) {}

  Result<std::string> Send(Bearer token, Method method, std::string_view path, const Query& query,
                           const Json* body) override {
    const std::string address(path);
    if (method == Method::kGet) {
      std::vector<std::map<std::string, std::string>> params;
      if (!query.empty()) params.push_back(query);
      return client_->Get(address, params, BearerHeader(token));
    }
    return client_->PostJSON(address, body != nullptr ? *body : Json::object(),
                             BearerHeader(token));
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

std::shared_ptr<PlatformAPI> NewPlatformAPI(const std::string& baseURL, Duration timeout) {
  return NewPlatformAPI(NewHTTPClient(baseURL, timeout));
}

std::shared_ptr<PlatformAPI> NewPlatformAPI(std::shared_ptr<HTTPClient> client) {
  return std::make_shared<HTTPPlatform>(std::move(client));
}

bool IsUnauthorized(const Error& e) {
  const HTTPError* h = e.find<HTTPError>();
  return h != nullptr && h->StatusCode == 401;
}

std::string ReplyBodyOf(const Error& e) {
  if (const auto* r = e.find<PlatformRefusal>()) return r->Body;
  if (const auto* u = e.find<UnreadableReply>()) return u->Body;
  return {};
}

}  // namespace orvalo
