// The process's login to the platform, and the one policy for a token the platform
// refuses: the exchange that saw the refusal gets one new login and is repeated alone,
// once. Nothing larger than that one exchange is ever repeated (no clone, no other upload,
// no binding or job set made twice), and a refusal means the platform did nothing, so the
// repetition is safe.
//
// PlatformSession owns the login record (the token cache) and the way to log in (a
// LoginSource). One session serves every service of a command; each service reaches the
// platform through a PlatformChannel: its own wire (with the service's time-out) and the
// shared session.
//
// Thread-safety: every member may be called from any thread. One login runs at a time:
// callers that need a login while another one is under way wait for it and share its
// outcome, so threads refused with the same token at the same moment log in once.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/reporter.h"
#include "models/workflow.h"
#include "platform/platform_api.h"

namespace orvalo {

// Makes one login (the login exchange, no cache); a record with a non-empty Token or an
// error that says why not.
using LoginSource = std::function<Result<AuthData>(const ContextPtr&)>;

class PlatformSession {
 public:
  // `login` logs in; `loginWait` bounds how long a caller waits for a login made by another
  // caller (it should be the login's own time-out). `clock` must outlive the session. A new
  // login after a refused token is reported to `reporter` (a warning).
  PlatformSession(LoginSource login, Duration loginWait, Clock& clock = RealClock(),
                  std::shared_ptr<Reporter> reporter = FullTerminalReporter());
  PlatformSession(const PlatformSession&) = delete;
  PlatformSession& operator=(const PlatformSession&) = delete;

  // The held login record, or a new login when none is held. Failures: the login's error;
  // "获取token失败: context canceled" (and the like) when the caller's context ends while it
  // waits for another caller's login; "获取token失败: 等待登录超时 (<wait>)" after `loginWait`.
  [[nodiscard]] Result<AuthData> Current(const ContextPtr& ctx);

  // The login record after the platform refused `refusedToken`: a newer record already
  // held is the answer; otherwise the held one is dropped and one new login is made,
  // shared by every caller refused with that token meanwhile. `loggedIn`, when given, tells
  // whether the answer comes from a login made for this refusal (or joined) rather than
  // from the held record.
  [[nodiscard]] Result<AuthData> Renew(const ContextPtr& ctx, const std::string& refusedToken,
                                       bool* loggedIn = nullptr);

  // Drops the held record: the next Current() logs in.
  void Invalidate();

  // Runs `send(token)` with the current token. When the platform refuses the token
  // (ExchangeFailure::kRefusedToken) the login is renewed and `send` runs once more with
  // whatever token that login gave, the refused one included (a platform may keep one token
  // per account until it lapses, and a refusal may come from a gateway rather than from the
  // token). A newer token another exchange had already obtained and that is refused as well
  // (it too may have expired meanwhile) is renewed once more. Failures besides send's own:
  // the login's error (no token to start with); "重新登录失败: <login error>" when the
  // renewal failed; "重新登录后仍被拒绝: <refusal>" when the repeat after a new login was
  // refused too (still a kRefusedToken).
  template <class T, class Send>
  [[nodiscard]] Result<T> WithToken(const ContextPtr& ctx, Send&& send) {
    Result<AuthData> login = Current(ctx);
    if (!login) return Fail(login.error());
    std::string token = login->Token;
    for (int renewals = 0;; ++renewals) {
      Result<T> sent = send(token);
      if (sent || FailureOf(sent.error()) != ExchangeFailure::kRefusedToken) return sent;
      bool loggedIn = false;
      // Bounded even when other exchanges keep replacing the held record.
      if (renewals == kMaxRenewals) return Fail(Wrap("重新登录后仍被拒绝", sent.error()));
      Result<AuthData> renewed = Renew(ctx, token, &loggedIn);
      if (!renewed) return Fail(Wrap("重新登录失败", renewed.error()));
      token = renewed->Token;
      if (loggedIn) {
        // The one repeat this refusal earns, even when the login gave the same token back.
        Result<T> again = send(token);
        if (again || FailureOf(again.error()) != ExchangeFailure::kRefusedToken) return again;
        return Fail(Wrap("重新登录后仍被拒绝", again.error()));
      }
    }
  }

 private:
  static constexpr int kMaxRenewals = 3;

  // One login under way and its outcome, shared by the callers waiting for it.
  struct Flight {
    bool done = false;
    Result<AuthData> outcome;
  };

  // Joins the login under way, or starts one when none is.
  Result<AuthData> joinLogin(std::unique_lock<std::mutex>& lock, const ContextPtr& ctx,
                             bool renewal);

  const LoginSource login_;
  const Duration loginWait_;
  Clock& clock_;
  const std::shared_ptr<Reporter> reporter_;
  std::mutex mu_;
  std::condition_variable landed_;
  AuthData held_;  // Token empty: none held
  std::shared_ptr<Flight> flight_;
};

// A session that logs in with `login` and waits for others' logins up to `loginWait`.
std::shared_ptr<PlatformSession> NewPlatformSession(
    LoginSource login, Duration loginWait, Clock& clock = RealClock(),
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// A session whose every login gives `record` (a fixed token): for tools and tests that
// already hold a login.
std::shared_ptr<PlatformSession> NewFixedSession(AuthData record);

// One service's way to the platform: its own wire and the command's shared session.
struct PlatformChannel {
  std::shared_ptr<PlatformAPI> api;
  std::shared_ptr<PlatformSession> session;
};

// Exchange `ex` with the session's token, under the session's policy for a refused token;
// abandoned when `ctx` ends if AbandonedWithCaller(ex.family).
template <class Request, class Reply>
[[nodiscard]] Result<Replied<Reply>> Call(const PlatformChannel& ch, const ContextPtr& ctx,
                                          const Exchange<Request, Reply>& ex,
                                          const Request& request) {
  return ch.session->WithToken<Replied<Reply>>(
      ctx, [&](const std::string& token) { return Call(*ch.api, ex, token, request, ctx); });
}

// The multipart upload of PlatformAPI::Upload with the session's token; a refused token
// renews the login and sends this one request again (its files are read from disk again).
[[nodiscard]] Result<std::string> Upload(const PlatformChannel& ch, const ContextPtr& ctx,
                                         const std::string& url, const std::string& filesPrefix,
                                         const std::vector<std::string>& files,
                                         const std::map<std::string, std::string>& fields);

// The download of PlatformAPI::Download with the session's token, under the same policy.
[[nodiscard]] Result<std::string> Download(const PlatformChannel& ch, const ContextPtr& ctx,
                                           const std::string& url, const std::string& dir);

}  // namespace orvalo
