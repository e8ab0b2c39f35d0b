// Login and cluster lookup against the platform (implements AuthService).
//
// The service logs in with the settings' user name and password on first use and keeps the
// login record for the life of the process (no expiry); InvalidateToken drops it. One login
// runs at a time, so concurrent callers without a token share one login; a caller waiting
// for it gives up when its context ends or after the login time-out.
#pragma once

#include <memory>

#include "base/duration.h"
#include "config/config.h"
#include "service/interfaces.h"

namespace orvalo {

// Bound of a login (and of its HTTP client) when the settings' time-out is 0.
inline constexpr Duration kDefaultLoginTimeout = std::chrono::seconds(60);

// A token service with its own HTTP client on cfg.BaseURL, time-out cfg.Timeout seconds
// (kDefaultLoginTimeout when that is 0 or negative), logging in at cfg.BaseURL +
// cfg.AuthURL.
std::shared_ptr<AuthService> NewTokenService(const APIConfig& cfg);

}  // namespace orvalo
