#include "service/auth/token_service.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "client/http_client.h"
#include "models/auth.h"

namespace orvalo {
namespace {

constexpr const char* kClusterListPath = "/qtx/v1/adapter/cluster/getClusterBaseInfo";

// Whole seconds of the settings as a duration; values beyond the representable range are
// capped rather than wrapped.
Duration SecondsToDuration(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return std::chrono::seconds(seconds);
}

class TokenService : public AuthService {
 public:
  explicit TokenService(const APIConfig& cfg)
      : authURL_(cfg.AuthURL),
        username_(cfg.Username),
        password_(cfg.Password),
        httpClient_(NewHTTPClient(cfg.BaseURL, SecondsToDuration(cfg.Timeout))) {}

  Result<std::string> GetClusterID(const ContextPtr& ctx, const std::string& label) override {
    auto auth = GetToken(ctx);
    if (!auth) return Fail(Wrap("获取token失败", auth.error()));
    httpClient_->SetHeader("Authorization", "Bearer " + auth->Token);
    auto body = httpClient_->Get(kClusterListPath, {{{"pageNum", "1"}, {"pageSize", "30"}}});
    if (!body) return Fail(body.error());
    auto reply = DecodeJson<ClusterInfoResponse>(*body);
    if (!reply) return Fail(reply.error());
    if (reply->Code != 200) return Fail(fmt::format("获取集群ID失败: {}", reply->Msg));
    for (const auto& item : reply->Data.List) {
      if (item.Name == label) return item.ID;
    }
    return Fail(fmt::format("未找到集群: {}", label));
  }

  // The lock is held across the login, so callers arriving meanwhile wait and then find
  // the fresh token instead of logging in again.
  Result<AuthData> GetToken(const ContextPtr& ctx) override {
    std::lock_guard lock(mu_);
    if (!authData_.Token.empty()) return authData_;
    return refreshToken(ctx);
  }

  void InvalidateToken() override {
    std::lock_guard lock(mu_);
    authData_.Token.clear();
  }

 private:
  // The login exchange; called with mu_ held. A failure leaves the cache as it was.
  Result<AuthData> refreshToken(const ContextPtr&) {
    Json body = Json::object();
    body["password"] = password_;
    body["username"] = username_;
    auto reply = httpClient_->PostJSON(authURL_, body);
    if (!reply) return Fail(Wrap("获取token失败", reply.error()));
    auto decoded = DecodeJson<AuthResponse>(*reply);
    if (!decoded) return Fail(Wrap("解析token响应失败", decoded.error()));
    if (decoded->Code != 200) return Fail(fmt::format("获取token失败: {}", decoded->Message));
    if (decoded->Data.Token.empty()) return Fail("无效的token响应");
    authData_ = std::move(decoded->Data);
    return authData_;
  }

  std::mutex mu_;
  AuthData authData_;
  std::string authURL_;
  std::string username_;
  std::string password_;
  std::shared_ptr<HTTPClient> httpClient_;
};

}  // namespace

std::shared_ptr<AuthService> NewTokenService(const APIConfig& cfg) {
  return std::make_shared<TokenService>(cfg);
}

}  // namespace orvalo
