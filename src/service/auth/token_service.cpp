#include "service/auth/token_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>

#include "models/auth.h"
#include "platform/platform_api.h"

namespace orvalo {
namespace {

// Whole seconds of the settings as a duration; values beyond the representable range are
// capped rather than wrapped.
Duration SecondsToDuration(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return std::chrono::seconds(seconds);
}

// The settings' time-out, or kDefaultLoginTimeout when it is 0 or negative: a login (and
// everyone waiting for it) must never wait for ever.
Duration LoginTimeout(int64_t seconds) {
  return seconds > 0 ? SecondsToDuration(seconds) : kDefaultLoginTimeout;
}

class TokenService : public AuthService {
 public:
  explicit TokenService(const APIConfig& cfg)
      : authURL_(cfg.AuthURL),
        username_(cfg.Username),
        password_(cfg.Password),
        loginTimeout_(LoginTimeout(cfg.Timeout)),
        platform_(NewPlatformAPI(cfg.BaseURL, loginTimeout_)) {}

  Result<std::string> GetClusterID(const ContextPtr& ctx, const std::string& label) override {
    auto auth = GetToken(ctx);
    if (!auth) return Fail(Wrap("获取token失败", auth.error()));
    auto replied = Call(*platform_, exchange::kClusterList, auth->Token,
                        Query{{"pageNum", "1"}, {"pageSize", "30"}});
    if (!replied) {
      if (const auto* refusal = replied.error().find<PlatformRefusal>()) {
        return Fail(fmt::format("获取集群ID失败: {}", refusal->Message));
      }
      return Fail(replied.error());
    }
    for (const auto& item : replied->reply.Data.List) {
      if (item.Name == label) return item.ID;
    }
    return Fail(fmt::format("未找到集群: {}", label));
  }

  // One login at a time: callers arriving meanwhile wait for it and then find the fresh
  // token instead of logging in again (or, after a failed login, log in themselves). The
  // lock itself is not held across the login, and a waiter gives up when its context
  // ends or after the login time-out.
  Result<AuthData> GetToken(const ContextPtr& ctx) override {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + loginTimeout_;
    for (;;) {
      if (!authData_.Token.empty()) return authData_;
      if (!loggingIn_) break;
      if (ctx && ctx->Done()) return Fail(Wrap("获取token失败", ctx->Err()));
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return Fail(fmt::format("获取token失败: 等待登录超时 ({})", FormatDuration(loginTimeout_)));
      }
      // Short steps, so that a caller whose context ends stops waiting soon after.
      loginDone_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
    loggingIn_ = true;
    lock.unlock();
    std::optional<Result<AuthData>> fresh;
    try {
      fresh.emplace(refreshToken(ctx));
    } catch (...) {
      lock.lock();
      loggingIn_ = false;
      loginDone_.notify_all();
      throw;
    }
    lock.lock();
    loggingIn_ = false;
    if (*fresh) authData_ = **fresh;
    loginDone_.notify_all();
    return std::move(*fresh);
  }

  void InvalidateToken() override {
    std::lock_guard lock(mu_);
    authData_.Token.clear();
  }

 private:
  // The login exchange; called without mu_ held, by one caller at a time. The caller
  // stores the record; a failure leaves the cache as it was.
  Result<AuthData> refreshToken(const ContextPtr&) {
    Json body = Json::object();
    body["password"] = password_;
    body["username"] = username_;
    auto replied = Call(*platform_, exchange::Login(authURL_), std::nullopt, body);
    if (!replied) {
      const Error& e = replied.error();
      if (const auto* refusal = e.find<PlatformRefusal>()) {
        return Fail(fmt::format("获取token失败: {}", refusal->Message));
      }
      if (e.find<UnreadableReply>()) return Fail(Wrap("解析token响应失败", e));
      return Fail(Wrap("获取token失败", e));
    }
    AuthData& data = replied->reply.Data;
    if (data.Token.empty()) return Fail("无效的token响应");
    return std::move(data);
  }

  std::mutex mu_;
  std::condition_variable loginDone_;
  bool loggingIn_ = false;
  AuthData authData_;
  std::string authURL_;
  std::string username_;
  std::string password_;
  Duration loginTimeout_;
  std::shared_ptr<PlatformAPI> platform_;
};

}  // namespace

std::shared_ptr<AuthService> NewTokenService(const APIConfig& cfg) {
  return std::make_shared<TokenService>(cfg);
}

}  // namespace orvalo
