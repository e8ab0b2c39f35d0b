// Text helpers of the HTTP client: header names, URL escaping, query encoding, media-type
// parameters and proxy selection from the environment. Pure functions
// (ProxyForURL reads the environment), safe from any thread.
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

// Escapes a query component: letters, digits and - _ . ~ stay, a blank becomes "+",
// every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);
// The inverse of QueryEscape; nullopt on a malformed "%" escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Escapes one URL path segment: letters, digits, - _ . ~ $ & + : = @ stay, every other byte
// (including "/" and blanks) becomes "%XX".
std::string PathSegmentEscape(std::string_view s);
// Decodes "%XX" escapes only ("+" stays); nullopt on a malformed escape.
std::optional<std::string> PercentUnescape(std::string_view s);
// The same, but a malformed escape stays as it is (as git decodes a repository address).
std::string PercentDecodeLenient(std::string_view s);

using QueryValues = std::map<std::string, std::vector<std::string>>;
// Parses "a=1&b=2": pairs split on "&", key and value on the first "="; malformed pairs
// (holding ";" or a bad escape) are skipped.
QueryValues ParseQuery(std::string_view query);
// "k=v&k2=v2" with keys in ascending byte order, each key's values in order.
std::string EncodeQuery(const QueryValues& values);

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
