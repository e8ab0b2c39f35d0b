// One login shared by the threads working for one run or one request, and the single
// policy for a token the platform refuses (HTTP 401): log in again once and repeat the
// exchange with the new token.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "models/workflow.h"
#include "platform/platform_api.h"

namespace orvalo {

// Where login records come from: the process's login cache.
class LoginSource {
 public:
  virtual ~LoginSource() = default;

  // A login record with a non-empty Token; logs in when none is held. Errors keep the
  // failed exchange as their cause.
  [[nodiscard]] virtual Result<AuthData> GetToken(const ContextPtr& ctx) = 0;

  // Drops the held login record, so the next GetToken logs in again. Called when the
  // platform has refused the token (HTTP 401).
  virtual void InvalidateToken() = 0;
};

class LoginSession {
 public:
  LoginSession(LoginSource& source, AuthData initial)
      : source_(source), current_(std::move(initial)) {}
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  // The record after the platform refused `refusedToken`: the first thread to report it
  // drops the cached login and logs in again; a thread presenting an already replaced
  // token just gets the current record. A failed login is the answer.
  [[nodiscard]] Result<AuthData> Renew(const ContextPtr& ctx, const std::string& refusedToken);

  // When `failure` is the platform refusing `auth`'s token: renews the login into `auth`
  // and answers true. Any other failure: false, `auth` unchanged. A failed login is the
  // answer. For work that cannot simply be repeated (a running log capture).
  [[nodiscard]] Result<bool> RenewIfRefused(const ContextPtr& ctx, const Error& failure,
                                            AuthData& auth) {
    if (!IsUnauthorized(failure)) return false;
    Result<AuthData> renewed = Renew(ctx, auth.Token);
    if (!renewed) return Fail(renewed.error());
    auth = *std::move(renewed);
    return true;
  }

  // Runs `op(auth)`; when the platform refused the token, renews the login, updates `auth`
  // and runs `op` once more. A failed re-login is returned as the exchange's error.
  template <class Op>
  auto Run(const ContextPtr& ctx, AuthData& auth, Op&& op) -> decltype(op(auth)) {
    auto result = op(auth);
    if (result) return result;
    Result<bool> renewed = RenewIfRefused(ctx, result.error(), auth);
    if (!renewed) return Fail(renewed.error());
    if (!*renewed) return result;
    return op(auth);
  }

 private:
  LoginSource& source_;
  std::mutex mu_;
  AuthData current_;
};

// Runs `op` with `authData` in a session of its own (one request).
template <class Op>
auto WithLogin(LoginSource& source, const ContextPtr& ctx, const AuthData& authData, Op&& op)
    -> decltype(op(authData)) {
  LoginSession session(source, authData);
  AuthData auth = authData;
  return session.Run(ctx, auth, [&](const AuthData& a) { return op(a); });
}

}  // namespace orvalo
