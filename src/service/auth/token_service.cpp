/*
 * Logs in to the platform and looks up clusters by name. The login itself is a function handed to
 * a PlatformSession, which decides when to run it; TokenService asks that session for the record
 * and sends its own request over a channel joining its client to the same session. Both clients
 * take their time-out from LoginTimeout, so a missing setting cannot leave them without a bound.
 */
#include "service/auth/token_service.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "models/auth.h"
#include "platform/platform_api.h"

namespace orvalo {
namespace {

// Whole seconds of the settings as a duration; values beyond the representable range are
// capped rather than wrapped.
Duration SecondsToDuration(int64_t seconds) {
  // The largest count of whole seconds whose nanoseconds fit in 64 bits, 9223372036; one more
  // would overflow in the conversion.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return std::chrono::seconds(seconds);
}

// The login exchange (no cache: the session keeps the record).
Result<AuthData> refreshToken(PlatformAPI& platform, const APIConfig& cfg) {
  Json body = Json::object();
  body["password"] = cfg.Password;
  body["username"] = cfg.Username;
  auto replied = Call(platform, exchange::Login(cfg.AuthURL), std::nullopt, body);
  if (!replied) {
    const Error& e = replied.error();
    // A refusal is reported with the platform's message alone, as a new error; the other failures
    // are wrapped around their cause.
    if (const auto* refusal = e.find<PlatformRefusal>()) {
      return Fail(fmt::format("获取token失败: {}", refusal->Message));
    }
    if (e.find<UnreadableReply>()) return Fail(Wrap("解析token响应失败", e));
    return Fail(Wrap("获取token失败", e));
  }
  AuthData& data = replied->reply.Data;
  // A reply that was read without error but holds no token is still a failed login, so no empty
  // token gets into the session.
  if (data.Token.empty()) return Fail("无效的token响应");
  // `data` is a reference, so without the move the record would be copied.
  return std::move(data);
}

class TokenService : public AuthService {
 public:
  TokenService(const APIConfig& cfg, std::shared_ptr<PlatformSession> session,
               std::shared_ptr<Reporter> reporter)
      : channel_{NewPlatformAPI(cfg.BaseURL, LoginTimeout(cfg.Timeout), std::move(reporter)),
                 std::move(session)} {}

  Result<std::string> GetClusterID(const ContextPtr& ctx, const std::string& label) override {
    // Logging in first gives a failed login its own message; the record itself is not used here,
    // as the channel carries the session.
    auto auth = GetToken(ctx);
    if (!auth) return Fail(Wrap("获取token失败", auth.error()));
    auto replied =
        Call(channel_, ctx, exchange::kClusterList, Query{{"pageNum", "1"}, {"pageSize", "30"}});
    if (!replied) {
      if (const auto* refusal = replied.error().find<PlatformRefusal>()) {
        return Fail(fmt::format("获取集群ID失败: {}", refusal->Message));
      }
      return Fail(replied.error());
    }
    for (const auto& item : replied->reply.Data.List) {
      // The name must match exactly, and the first match on the requested page wins.
      if (item.Name == label) return item.ID;
    }
    return Fail(fmt::format("未找到集群: {}", label));
  }

  Result<AuthData> GetToken(const ContextPtr& ctx) override {
    return channel_.session->Current(ctx);
  }

  // Acts on the shared session, so other services holding it are affected too.
  void InvalidateToken() override { channel_.session->Invalidate(); }

 private:
  PlatformChannel channel_;
};

}  // namespace

// For example, 30 gives 30 s, while 0 and -5 both give 60 s.
Duration LoginTimeout(int64_t seconds) {
  return seconds > 0 ? SecondsToDuration(seconds) : kDefaultLoginTimeout;
}

std::shared_ptr<PlatformSession> NewPlatformSessionFor(const APIConfig& cfg, Clock& clock,
                                                       std::shared_ptr<Reporter> reporter) {
  const Duration timeout = LoginTimeout(cfg.Timeout);
  std::shared_ptr<PlatformAPI> platform = NewPlatformAPI(cfg.BaseURL, timeout, reporter);
  // The function outlives this call, so it owns a copy of the settings and a share of the client.
  // It ignores the caller's context: a login is bounded by the client's time-out instead.
  return NewPlatformSession(
      [platform, cfg](const ContextPtr&) { return refreshToken(*platform, cfg); }, timeout, clock,
      std::move(reporter));
}

std::shared_ptr<AuthService> NewTokenService(const APIConfig& cfg,
                                             std::shared_ptr<PlatformSession> session,
                                             std::shared_ptr<Reporter> reporter) {
  return std::make_shared<TokenService>(cfg, std::move(session), std::move(reporter));
}

// With its own session, the login record is not shared with services built on another one.
std::shared_ptr<AuthService> NewTokenService(const APIConfig& cfg) {
  return NewTokenService(cfg, NewPlatformSessionFor(cfg));
}

}  // namespace orvalo
