#include "base/mask.h"

namespace orvalo {

std::string MaskSecret(std::string_view secret) {
  return secret.empty() ? std::string() : std::string(kMask);
}

std::string MaskURLCredentials(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  std::string_view scheme = url.substr(0, scheme_end);
  std::string masked;
  size_t colon = userinfo.find(':');
  if (colon != std::string_view::npos) {
    masked = std::string(userinfo.substr(0, colon)) + ":" + std::string(kMask);
  } else {
    bool web = scheme.size() >= 4 && (scheme == "http" || scheme == "https" ||
                                      scheme == "HTTP" || scheme == "HTTPS");
    if (!web) return std::string(url);
    masked = std::string(kMask);
  }
  std::string out(url.substr(0, auth_start));
  out += masked;
  out += url.substr(auth_start + at);
  return out;
}

std::string MaskDSN(std::string_view dsn) {
  // The password runs from the first ':' to the last '@' before the address part; a
  // password may itself hold '@' or ':', so search from the address backwards.
  size_t addr = dsn.find("@tcp(");
  if (addr == std::string_view::npos) addr = dsn.find("@unix(");
  if (addr == std::string_view::npos) addr = dsn.rfind('@');
  if (addr == std::string_view::npos) return std::string(dsn);
  std::string_view cred = dsn.substr(0, addr);
  size_t colon = cred.find(':');
  if (colon == std::string_view::npos) return std::string(dsn);
  std::string out(dsn.substr(0, colon + 1));
  out += kMask;
  out += dsn.substr(addr);
  return out;
}

}  // namespace orvalo
