/*
 * Parses and checks the header texts the client handles and decides which proxy a URL goes
 * through. The media type parser walks its input as string views: the Consume functions each
 * return what they took together with the rest, and ParseMediaType loops over that rest until it
 * is empty. The proxy choice splits the URL with curl, picks the setting for its scheme and then
 * applies the loopback and no-proxy exceptions. The proxy settings are process-wide state behind
 * one mutex; everything else works on its arguments alone.
 */
#include "client/http_util.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "http/url_text.h"

namespace orvalo::http {
namespace {

bool IsTSpecial(unsigned char c) {
  // The zero test is needed because strchr also finds the terminator of the list and would count a
  // zero byte as special.
  return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != 0;
}

// Leaves out control characters, the space, DEL and all bytes from 0x80 up.
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading token characters of `v`, and the rest.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t n = 0;
  while (n < v.size() && IsTokenChar(static_cast<unsigned char>(v[n]))) ++n;
  return {v.substr(0, n), v.substr(n)};
}

// A token or quoted-string value; an empty value with `rest == v` means nothing parsed.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    return {std::string(tok), rest};
  }
  std::string buf;
  for (size_t i = 1; i < v.size(); ++i) {
    char r = v[i];
    if (r == '"') return {buf, v.substr(i + 1)};
    // A backslash before a special character escapes it; before anything else it is kept
    // literally (some senders put unescaped Windows paths into quoted strings).
    if (r == '\\' && i + 1 < v.size() && IsTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      buf.push_back(v[i + 1]);
      ++i;
      continue;
    }
    // A raw line break inside quotes makes the whole value invalid; returning `v` untouched is the
    // sign of failure.
    if (r == '\r' || r == '\n') return {"", v};
    buf.push_back(r);
  }
  return {"", v};  // no closing quote
}

struct Param {
  std::string key, value;
  // A view into the text being parsed, valid only as long as that text is.
  std::string_view rest;
  bool ok = false;
};

// Takes one parameter with its leading semicolon: from `; FileName="a.zip"; x=1` it gets key
// "filename", value "a.zip" and rest `; x=1`. Spaces are allowed around the semicolon and the
// equals sign. On any mismatch `ok` stays false and the other fields stay empty.
Param ConsumeParam(std::string_view v) {
  Param p;
  std::string_view rest = TrimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return p;
  rest = TrimLeftSpace(rest.substr(1));
  auto [key, after] = ConsumeToken(rest);
  if (key.empty()) return p;
  rest = TrimLeftSpace(after);
  if (rest.empty() || rest[0] != '=') return p;
  rest = TrimLeftSpace(rest.substr(1));
  auto [value, rest2] = ConsumeValue(rest);
  // An empty value alone is no failure: a quoted empty string moves the rest past its two quotes,
  // while a failed parse leaves it where it was.
  if (value.empty() && rest2.data() == rest.data() && rest2.size() == rest.size()) return p;
  p.key = Lower(key);
  p.value = std::move(value);
  p.rest = rest2;
  p.ok = true;
  return p;
}

// "charset'language'percent-encoded" with charset utf-8 or us-ascii.
std::optional<std::string> Decode2231(std::string_view v) {
  // "utf-8'en'a%20b" gives "a b": the charset is checked, the language between the apostrophes is
  // ignored. Exactly two apostrophes are accepted, so one inside the value has to be
  // percent-encoded.
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  if (v.find('\'', b + 1) != std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, a));
  if (charset.empty() || (charset != "us-ascii" && charset != "utf-8")) return std::nullopt;
  return PercentUnescape(v.substr(b + 1));
}

// Accepts an address with or without square brackets. An IPv4 address fills the first four bytes
// and leaves the rest zero, so two results of the same family can be compared as whole arrays.
bool ParseIP(std::string_view s, std::array<unsigned char, 16>& out, int& family) {
  std::string str(s);
  if (str.size() >= 2 && str.front() == '[' && str.back() == ']')
    str = str.substr(1, str.size() - 2);
  unsigned char buf[16] = {};
  if (inet_pton(AF_INET, str.c_str(), buf) == 1) {
    out.fill(0);
    std::memcpy(out.data(), buf, 4);
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, str.c_str(), buf) == 1) {
    std::memcpy(out.data(), buf, 16);
    family = AF_INET6;
    // An IPv4-mapped IPv6 address compares as IPv4.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) {
      out.fill(0);
      std::memcpy(out.data(), buf + 12, 4);
      family = AF_INET;
    }
    return true;
  }
  return false;
}

bool IsLoopback(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  std::array<unsigned char, 16> ip{};
  int family = 0;
  if (!ParseIP(host, ip, family)) return false;
  if (family == AF_INET) return ip[0] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), kLoop6, 16) == 0;
}

// Splits "host:port" / "[v6]:port" / "host" / "v6".
std::pair<std::string, std::string> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close != std::string_view::npos) {
      std::string host(hp.substr(1, close - 1));
      std::string_view rest = hp.substr(close + 1);
      if (!rest.empty() && rest[0] == ':') return {host, std::string(rest.substr(1))};
      return {host, ""};
    }
  }
  // Only a single colon separates a port. "host:80" gives "host" and "80", whereas "fe80::1" has
  // several colons and is returned whole, with an empty port.
  size_t colon = hp.rfind(':');
  if (colon != std::string_view::npos && hp.find(':') == colon) {
    return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
  }
  return {std::string(hp), ""};
}

// Goes through the comma-separated entries until one matches. An entry is "*", an address range, a
// single address or a domain name, the last two with an optional port; blank or malformed entries
// are skipped.
bool NoProxyMatches(const std::string& host, const std::string& port, std::string_view noProxy) {
  std::array<unsigned char, 16> hostIP{};
  int hostFamily = 0;
  bool hostIsIP = ParseIP(host, hostIP, hostFamily);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string_view entry = noProxy.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // After the last entry this moves past the end, which stops the loop.
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    std::string e = Lower(TrimSpace(entry));
    if (e.empty()) continue;
    if (e == "*") return true;
    if (size_t slash = e.find('/'); slash != std::string::npos) {  // CIDR
      std::array<unsigned char, 16> net{};
      int family = 0;
      // A range applies only to a host given as an address of the same family; names are not
      // resolved here.
      if (!hostIsIP || !ParseIP(e.substr(0, slash), net, family) || family != hostFamily) continue;
      char* end = nullptr;
      long bits = std::strtol(e.c_str() + slash + 1, &end, 10);
      long maxBits = family == AF_INET ? 32 : 128;
      if (*end != '\0' || bits < 0 || bits > maxBits) continue;
      bool match = true;
      for (long i = 0; i < bits && match; ++i) {
        unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
        match = (net[i / 8] & mask) == (hostIP[i / 8] & mask);
      }
      if (match) return true;
      continue;
    }
    auto [phost, pport] = SplitHostPort(e);
    std::array<unsigned char, 16> entryIP{};
    int entryFamily = 0;
    if (ParseIP(phost, entryIP, entryFamily)) {
      if (hostIsIP && entryFamily == hostFamily && entryIP == hostIP &&
          (pport.empty() || pport == port))
        return true;
      // An address entry is settled here and is not tried as a domain suffix.
      continue;
    }
    // Also keeps the access to phost[0] below within the text.
    if (phost.empty()) continue;
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool matchBare = false;
    // The leading dot keeps matches on label boundaries. "example.com" covers itself and
    // "api.example.com" but not "myexample.com"; ".example.com" and "*.example.com" cover the
    // subdomains only.
    if (phost[0] != '.') {
      matchBare = true;
      phost = "." + phost;
    }
    std::string h = Lower(host);
    bool domain = h.ends_with(phost) || (matchBare && h == phost.substr(1));
    if (domain && (pport.empty() || pport == port)) return true;
  }
  return false;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    // A name that is not a pure token is returned unchanged, so its case still matters in
    // comparisons.
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // A capital follows the start and each hyphen: "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Rejects CR and LF among the control characters, since a line break would end the header and
    // start another. Tabs and bytes from 0x80 up are allowed.
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Reads a type with its parameters, also for Content-Disposition, where a bare "attachment"
// without a slash is enough. Returns nothing for a malformed type or parameter, or for a parameter
// repeated with a different value.
std::optional<MediaType> ParseMediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  MediaType mt;
  mt.type = Lower(TrimSpace(base));
  // The type is a token, optionally followed by "/" and a subtype token.
  {
    auto [major, rest] = ConsumeToken(mt.type);
    if (major.empty()) return std::nullopt;
    if (!rest.empty()) {
      if (rest[0] != '/') return std::nullopt;
      auto [minor, rest2] = ConsumeToken(rest.substr(1));
      if (minor.empty() || !rest2.empty()) return std::nullopt;
    }
  }
  // Parameters with a "*" in their name (RFC 2231) are gathered per base name first.
  std::map<std::string, std::map<std::string, std::string>> continuation;
  // Starts at the first semicolon, which ConsumeParam expects to find.
  std::string_view rest = v.substr(base.size());
  while (!rest.empty()) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    Param p = ConsumeParam(rest);
    if (!p.ok) {
      if (TrimSpace(rest) == ";") break;  // a trailing semicolon is tolerated
      return std::nullopt;
    }
    std::map<std::string, std::string>* pmap = &mt.params;
    if (size_t star = p.key.find('*'); star != std::string::npos) {
      // "filename*", "filename*0" and "filename*1*" all land under "filename", still with their
      // full keys.
      pmap = &continuation[p.key.substr(0, star)];
    }
    if (auto it = pmap->find(p.key); it != pmap->end() && it->second != p.value) {
      return std::nullopt;  // conflicting duplicate parameter
    }
    (*pmap)[p.key] = p.value;
    rest = p.rest;
  }
  for (const auto& [key, pieces] : continuation) {
    // The single encoded form wins over numbered pieces and replaces a plain parameter:
    // `filename=a.txt; filename*=utf-8''b.txt` gives "b.txt". If it cannot be decoded, the plain
    // value stays.
    if (auto single = pieces.find(key + "*"); single != pieces.end()) {
      if (auto dec = Decode2231(single->second)) mt.params[key] = *dec;
      continue;
    }
    std::string buf;
    bool valid = false;
    // Joins the pieces by number, whatever their order in the header, and stops at the first gap.
    // `filename*0*=utf-8''a%20; filename*1=b.txt` gives "a b.txt".
    for (int n = 0;; ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        buf += it->second;
        continue;
      }
      auto enc = pieces.find(simple + "*");
      if (enc == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language; later encoded pieces are just
      // percent-decoded.
      if (n == 0) {
        if (auto dec = Decode2231(enc->second)) buf += *dec;
      } else if (auto dec = PercentUnescape(enc->second)) {
        buf += *dec;
      }
    }
    if (valid) mt.params[key] = buf;
  }
  return mt;
}

namespace {
// Must be held for every use of ProxyValue. Both are function-local statics, created on first use,
// so the settings also work during the start-up of other static objects.
std::mutex& ProxyMutex() {
  static std::mutex mu;
  return mu;
}
ProxySettings& ProxyValue() {
  static ProxySettings settings;
  return settings;
}
}  // namespace

void SetProxySettings(ProxySettings settings) {
  std::lock_guard lock(ProxyMutex());
  ProxyValue() = std::move(settings);
}

ProxySettings CurrentProxySettings() {
  std::lock_guard lock(ProxyMutex());
  // The copy is made while the lock is held, so the caller can use it freely during a later
  // SetProxySettings.
  return ProxyValue();
}

std::string ProxyForURL(std::string_view url) { return ProxyForURL(url, CurrentProxySettings()); }

// Empty text means a direct connection; that is also the answer for a URL that does not parse and
// for a scheme other than http and https.
std::string ProxyForURL(std::string_view url, const ProxySettings& settings) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return "";
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "";
  // Copies the part and frees curl's own string; a part that is absent reads as empty text.
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* s = nullptr;
    if (curl_url_get(u.get(), which, &s, flags) != CURLUE_OK || s == nullptr) return "";
    std::string out(s);
    curl_free(s);
    return out;
  };
  std::string scheme = Lower(part(CURLUPART_SCHEME, 0));
  std::string host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::string* proxy = nullptr;
  if (scheme == "https")
    proxy = &settings.httpsProxy;
  else if (scheme == "http")
    proxy = &settings.httpProxy;
  if (proxy == nullptr || proxy->empty()) return "";
  // curl returns an IPv6 host in brackets; they are taken off so that it compares as a plain
  // address.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (IsLoopback(host)) return "";
  if (NoProxyMatches(host, port, settings.noProxy)) return "";
  return *proxy;
}

}  // namespace orvalo::http
