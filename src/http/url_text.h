// URL texts shared by both sides of HTTP (the client's requests, the server's query
// parameters, repository addresses): escaping of query components and path segments,
// percent decoding, and the query string as a map. Pure functions, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalo::http {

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

}  // namespace orvalo::http
