// Masking of secrets in everything the program prints or stores.
#pragma once

#include <string>
#include <string_view>

namespace orvalo {

// What stands in for a secret in printed lines and stored copies.
inline constexpr std::string_view kMask = "******";

// The mask for a non-empty secret; an empty secret stays empty (nothing to hide, and the
// reader can still see that it was not set).
std::string MaskSecret(std::string_view secret);

// A URL with the credentials of its user-info masked: "https://user:tok@host/r.git" ->
// "https://user:******@host/r.git"; a lone user name in an http(s) URL is often a token and
// is masked whole. SSH addresses such as "git@host:org/repo.git" carry no secret and stay.
std::string MaskURLCredentials(std::string_view url);

// A MySQL connection string "user:password@tcp(host:port)/db?..." with the password masked.
std::string MaskDSN(std::string_view dsn);

}  // namespace orvalo
