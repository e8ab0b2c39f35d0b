// Text helpers of the HTTP client: header names, media-type parameters and proxy selection
// from the environment. Pure functions (ProxyForURL reads the process's proxies), safe from
// any thread. URL escaping and query texts, which the server side reads too, are in
// http/url_text.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalo::http {

// "content-type" -> "Content-Type": each hyphen-separated word with an upper-case first
// letter and lower-case rest. A key holding a byte that is not a token character is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// True when `name` is a valid header field name (non-empty, token characters only).
bool ValidHeaderName(std::string_view name);
// True when `value` holds no control characters other than horizontal tab.
bool ValidHeaderValue(std::string_view value);

// A media type or disposition value with its parameters (RFC 2045/2183), parameter names
// lower-cased, RFC 2231 charset-encoded ("name*=utf-8''a%20b") and continued ("name*0",
// "name*1*") values joined and decoded. nullopt when the value does not parse.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
std::optional<MediaType> ParseMediaType(std::string_view v);

// The proxies of the process: the command reads them from its environment at start
// ("HTTP_PROXY"/"http_proxy", "HTTPS_PROXY"/"https_proxy", "NO_PROXY"/"no_proxy", upper case
// first) and sets them here; none until then.
struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};
void SetProxySettings(ProxySettings settings);
[[nodiscard]] ProxySettings CurrentProxySettings();

// The proxy to use for `url` under the process's proxies: the https proxy for https, the
// http one for http, none for localhost and loopback addresses or hosts matched by the
// no-proxy list. Empty text means direct.
std::string ProxyForURL(std::string_view url);
// The same decision on given settings.
std::string ProxyForURL(std::string_view url, const ProxySettings& settings);

}  // namespace orvalo::http
