/*
 * Renews a refused login under a lock held until the new record is stored.
 */
#include "platform/login_session.h"

#include "base/output.h"

namespace orvalo {

Result<AuthData> LoginSession::Renew(const ContextPtr& ctx, const std::string& refusedToken) {
  std::lock_guard lock(mu_);
  if (!current_.Token.empty() && current_.Token != refusedToken) return current_;
  PrintLine("登录已失效(HTTP 401)，重新登录后重试");
  source_.InvalidateToken();
  Result<AuthData> fresh = source_.GetToken(ctx);
  // A failed login leaves the old record, so the next caller reporting its token tries again.
  if (fresh) current_ = *fresh;
  return fresh;
}

}  // namespace orvalo
