// Repeating a platform exchange once after the platform refused the token.
//
// A platform token expires; a long-running server (or task) would otherwise keep sending
// the dead token until restarted. WithRelogin runs `op` with the login record; when the
// platform answered HTTP 401, it drops the cached login (so every later request logs in
// again too), logs in once more and repeats `op` with the new record. While the token is
// valid this changes nothing.
#pragma once

#include "base/output.h"
#include "client/http_client.h"
#include "service/interfaces.h"

namespace orvalo {

inline bool IsUnauthorized(const Error& e) {
  const HTTPError* h = e.find<HTTPError>();
  return h != nullptr && h->StatusCode == 401;
}

template <class Op>
auto WithRelogin(AuthService& authService, const ContextPtr& ctx, const AuthData& authData, Op&& op)
    -> decltype(op(authData)) {
  auto first = op(authData);
  if (first || !IsUnauthorized(first.error())) return first;
  PrintLine("登录已失效(HTTP 401)，重新登录后重试");
  authService.InvalidateToken();
  auto fresh = authService.GetToken(ctx);
  if (!fresh) return first;  // the refusal stays the answer
  return op(*fresh);
}

}  // namespace orvalo
