/*
 * Converts between raw bytes and their escaped form in URLs. Both escapers work byte by byte, so a
 * multi-byte character becomes several escapes. The three public decoders share Unescape() and
 * differ only in its two flags; ParseQuery() and EncodeQuery() build on the query pair of
 * functions.
 */
#include "http/url_text.h"

#include <cctype>
#include <cstring>

namespace orvalo::http {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// -1 marks a character that is not a hex digit; Unescape() tests for it before combining digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `keepMalformed`: a malformed escape stays as it is instead of failing the whole text.
std::optional<std::string> Unescape(std::string_view s, bool plusIsBlank,
                                    bool keepMalformed = false) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end counts as malformed without
      // reading past it.
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (!keepMalformed) return std::nullopt;
        // Only the "%" is copied; the characters after it go through the loop again, so "%4%41"
        // becomes "%4A".
        out.push_back(c);
        continue;
      }
      // The high digit counts sixteen: "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps bytes from 0x80 up positive, as isalnum and the kUpperHex index need.
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::optional<std::string> PercentUnescape(std::string_view s) { return Unescape(s, false); }

// With keepMalformed set Unescape() has no path to nullopt, so the dereference holds.
std::string PercentDecodeLenient(std::string_view s) { return *Unescape(s, false, true); }

std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // strchr also matches the terminator of its string, so without the zero test a NUL byte would
    // pass unescaped.
    if (IsUnreserved(c) || (c != 0 && std::strchr("$&+:=@", c) != nullptr)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view query) {
  QueryValues out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Checked before decoding, so an escaped "%3B" in a value is accepted.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // Without "=" the whole pair is the key and the value is empty; "a=x=y" gives key "a" and
    // value "x=y".
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {  // std::map: ascending byte order
    std::string k = QueryEscape(key);
    for (const auto& v : list) {
      // Even an empty key and value write "=", so an empty out means that no pair came before. A
      // key with an empty list writes nothing.
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace orvalo::http
