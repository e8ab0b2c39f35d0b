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
    bool web = scheme.size() >= 4 &&
               (scheme == "http" || scheme == "https" || scheme == "HTTP" || scheme == "HTTPS");
    if (!web) return std::string(url);
    masked = std::string(kMask);
  }
  std::string out(url.substr(0, auth_start));
  out += masked;
  out += url.substr(auth_start + at);
  return out;
}

namespace {

// `text` with everything after its first ':' masked: a "user:password" standing where the
// connection string wants a network name or an address.
std::string MaskAfterColon(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + std::string(kMask);
}

// The server part of a connection string: an optional '@', a network name, an optional
// "(address)" and whatever follows. A name that is no network, or an address holding an '@',
// is a password written in the wrong place, so it is masked from its first ':'.
std::string MaskServer(std::string_view server) {
  size_t open = server.find('(');
  std::string_view name = server.substr(0, open);
  std::string_view network = name.starts_with('@') ? name.substr(1) : name;
  std::string out = network.empty() || network == "tcp" || network == "unix" ? std::string(name)
                                                                             : MaskAfterColon(name);
  if (open == std::string_view::npos) return out;
  size_t close = server.find(')', open);
  std::string_view addr = server.substr(
      open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
  out += '(';
  size_t at = addr.rfind('@');
  if (at != std::string_view::npos) {
    out += MaskAfterColon(addr.substr(0, at));
    addr.remove_prefix(at);
  }
  out += addr;
  if (close != std::string_view::npos) out += server.substr(close);
  return out;
}

}  // namespace

std::string MaskDSN(std::string_view dsn) {
  // Split where the parser splits: with "@tcp(" or "@unix(" the credentials end there (the
  // password may hold '@', ':' and '/'); a string starting with "tcp(" or "unix(" has none;
  // otherwise the database part starts at the last '/' and the credentials end at the last
  // '@' before it. The password runs from the first ':' to the end of the credentials.
  size_t at = std::string_view::npos;
  for (std::string_view proto : {"@tcp(", "@unix("}) {
    size_t p = dsn.find(proto);
    if (p != std::string_view::npos && (at == std::string_view::npos || p < at)) at = p;
  }
  std::string_view rest;
  if (at == std::string_view::npos && !dsn.starts_with("tcp(") && !dsn.starts_with("unix(")) {
    size_t slash = dsn.rfind('/');
    if (slash != std::string_view::npos) {
      rest = dsn.substr(slash);
      dsn = dsn.substr(0, slash);
    }
    at = dsn.rfind('@');
  }
  std::string out;
  if (at != std::string_view::npos) {
    std::string_view cred = dsn.substr(0, at);
    size_t colon = cred.find(':');
    out = colon == std::string_view::npos
              ? std::string(cred)
              : std::string(cred.substr(0, colon + 1)) + std::string(kMask);
    dsn.remove_prefix(at);
  }
  out += MaskServer(dsn);
  out += rest;
  return out;
}

}  // namespace orvalo
