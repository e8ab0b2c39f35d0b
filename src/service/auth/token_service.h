// Login and cluster lookup against the platform (implements AuthService).
//
// The login record lives in the command's PlatformSession (platform_session.h), which every
// service shares: it logs in with the settings' user name and password on first use and
// keeps the record until the platform refuses its token, then logs in again for the
// exchange that saw the refusal. One login runs at a time; a caller waiting for another's
// login gives up when its context ends or after the login time-out.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/duration.h"
#include "base/reporter.h"
#include "config/config.h"
#include "platform/platform_session.h"
#include "service/interfaces.h"

namespace orvalo {

// Bound of a login (and of its HTTP client) when the settings' time-out is 0.
inline constexpr Duration kDefaultLoginTimeout = std::chrono::seconds(60);

// The settings' time-out, or kDefaultLoginTimeout when it is 0 or negative: a login (and
// everyone waiting for it) must never wait for ever.
Duration LoginTimeout(int64_t seconds);

// The command's session: logins go to cfg.BaseURL + cfg.AuthURL with the settings' user
// name and password, on a client with the login time-out. The login exchanges and a renewed
// login are reported to `reporter`.
std::shared_ptr<PlatformSession> NewPlatformSessionFor(
    const APIConfig& cfg, Clock& clock = RealClock(),
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// A token service on `session`, listing clusters on its own client on cfg.BaseURL with the
// login time-out; its exchanges are reported to `reporter`.
std::shared_ptr<AuthService> NewTokenService(
    const APIConfig& cfg, std::shared_ptr<PlatformSession> session,
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// The same with a session of its own.
std::shared_ptr<AuthService> NewTokenService(const APIConfig& cfg);

}  // namespace orvalo
