// Login and cluster lookup against the platform (implements AuthService).
//
// The service logs in with the settings' user name and password on first use and keeps the
// login record for the life of the process (no expiry); InvalidateToken drops it. A lock is
// held across the whole login, so concurrent callers without a token share one login.
#pragma once

#include <memory>

#include "config/config.h"
#include "service/interfaces.h"

namespace orvalo {

// A token service with its own HTTP client on cfg.BaseURL, time-out cfg.Timeout seconds,
// logging in at cfg.BaseURL + cfg.AuthURL.
std::shared_ptr<AuthService> NewTokenService(const APIConfig& cfg);

}  // namespace orvalo
