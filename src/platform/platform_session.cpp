/*
 * Keeps one login record and lets concurrent callers share a single login. Current and Renew take
 * mu_, answer from held_ when they can, and otherwise hand their lock to joinLogin, which either
 * waits for the Flight under way or runs login_ itself, publishes the outcome and wakes the
 * waiters. Upload and Download wrap one request each in WithToken, which calls Renew when the
 * token is refused.
 */
#include "platform/platform_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace orvalo {

PlatformSession::PlatformSession(LoginSource login, Duration loginWait, Clock& clock,
                                 std::shared_ptr<Reporter> reporter)
    : login_(std::move(login)),
      loginWait_(loginWait),
      clock_(clock),
      reporter_(std::move(reporter)) {}

Result<AuthData> PlatformSession::Current(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  if (!held_.Token.empty()) return held_;
  return joinLogin(lock, ctx, /*renewal=*/false);
}

Result<AuthData> PlatformSession::Renew(const ContextPtr& ctx, const std::string& refusedToken,
                                        bool* loggedIn) {
  std::unique_lock lock(mu_);
  if (loggedIn != nullptr) *loggedIn = false;
  // Two threads refused with "A": the first renews to "B", the second still passes "A", finds "B"
  // held and gets it without another login.
  if (!held_.Token.empty() && held_.Token != refusedToken) return held_;
  // Cleared before the login starts, so that a Current() arriving meanwhile joins that login
  // instead of receiving the refused token.
  held_.Token.clear();
  if (loggedIn != nullptr) *loggedIn = true;
  return joinLogin(lock, ctx, /*renewal=*/true);
}

void PlatformSession::Invalidate() {
  std::lock_guard lock(mu_);
  held_.Token.clear();
}

// Entered with `lock` holding mu_, and returns with it held again, though it is released while
// login_ runs.
Result<AuthData> PlatformSession::joinLogin(std::unique_lock<std::mutex>& lock,
                                            const ContextPtr& ctx, bool renewal) {
  // A caller that has gone away neither logs in nor waits for another's login.
  if (ctx && ctx->Done()) return Fail(Wrap("获取token失败", ctx->Err()));
  if (flight_) {
    // Another caller is logging in: its outcome is ours too.
    std::shared_ptr<Flight> flight = flight_;
    // Fixed once before the loop, so repeated wake-ups cannot extend the wait.
    const Clock::TimePoint deadline = clock_.Now() + loginWait_;
    while (!flight->done) {
      if (ctx && ctx->Done()) return Fail(Wrap("获取token失败", ctx->Err()));
      const Clock::TimePoint now = clock_.Now();
      if (now >= deadline) {
        return Fail(fmt::format("获取token失败: 等待登录超时 ({})", FormatDuration(loginWait_)));
      }
      // Short steps, so that a caller whose context ends stops waiting soon after.
      const Duration step = std::min<Duration>(deadline - now, std::chrono::milliseconds(100));
      clock_.WaitCondition(lock, landed_, step, [&] { return flight->done; });
    }
    // The local pointer keeps the Flight alive: flight_ has been reset by the time a waiter reads
    // the outcome.
    return flight->outcome;
  }

  auto flight = std::make_shared<Flight>();
  flight_ = flight;
  // flight_ is set before the mutex is released; the other way round, a second caller could slip
  // in and start its own login.
  lock.unlock();
  if (renewal) reporter_->Line(ReportLevel::kWarning, "登录已失效(HTTP 401)，重新登录后重试");
  Result<AuthData> outcome = Fail("获取token失败: 登录未完成");
  try {
    outcome = login_(ctx);
  } catch (...) {
    // A throwing login must still land the flight, or later callers would find flight_ set and
    // wait out their time for nothing. Waiters get an error, while the exception goes to this
    // caller alone.
    lock.lock();
    flight->done = true;
    flight->outcome = Fail("获取token失败: 登录时发生异常");
    flight_.reset();
    landed_.notify_all();
    throw;
  }
  // An empty Token in held_ means that none is held, so such a record counts as a failed login.
  if (outcome && outcome->Token.empty()) outcome = Fail("无效的token响应");
  lock.lock();
  if (outcome) held_ = *outcome;
  flight->done = true;
  flight->outcome = outcome;
  flight_.reset();
  landed_.notify_all();
  return outcome;
}

std::shared_ptr<PlatformSession> NewPlatformSession(LoginSource login, Duration loginWait,
                                                    Clock& clock,
                                                    std::shared_ptr<Reporter> reporter) {
  return std::make_shared<PlatformSession>(std::move(login), loginWait, clock, std::move(reporter));
}

std::shared_ptr<PlatformSession> NewFixedSession(AuthData record) {
  // Renewing yields the same token again, so a refused request is repeated once and then reported
  // as still refused.
  return NewPlatformSession(
      [record = std::move(record)](const ContextPtr&) -> Result<AuthData> { return record; },
      std::chrono::seconds(60));
}

Result<std::string> Upload(const PlatformChannel& ch, const ContextPtr& ctx, const std::string& url,
                           const std::string& filesPrefix, const std::vector<std::string>& files,
                           const std::map<std::string, std::string>& fields) {
  return ch.session->WithToken<std::string>(
      ctx, [&](const std::string& token) -> Result<std::string> {
        auto body = ch.api->Upload(ctx, token, url, filesPrefix, files, fields);
        if (!body) return Fail(Classified(Family::kUpload, body.error()));
        return body;
      });
}

Result<std::string> Download(const PlatformChannel& ch, const ContextPtr& ctx,
                             const std::string& url, const std::string& dir) {
  return ch.session->WithToken<std::string>(
      ctx, [&](const std::string& token) -> Result<std::string> {
        // The transfer takes no context: `ctx` bears only on obtaining the token.
        auto file = ch.api->Download(token, url, dir);
        if (!file) return Fail(Classified(Family::kDownload, file.error()));
        return file;
      });
}

}  // namespace orvalo
