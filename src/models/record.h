// Records: one declaration per record gives its JSON form, its lenient decoding, its text
// form for printed lines and the masking of its secrets.
//
// A record is a plain struct with a static `fields()` listing its members in order:
//
//   struct CodeConfig {
//     int64_t ID = 0;
//     std::string GitPassword;
//     static constexpr const char* kName = "CodeConfig";
//     static constexpr auto fields() {
//       return std::make_tuple(Field(&CodeConfig::ID, "ID", "id", kRequired),
//                              Field(&CodeConfig::GitPassword, "GitPassword", "git_password",
//                                    kSecret));
//     }
//   };
//
// Encoding writes the keys in declared order. Decoding is lenient: a missing key or a JSON
// null leaves the zero value, unknown keys are ignored, a key that differs only in letter
// case matches (an exact match wins), while a value of the wrong JSON type, a fraction or an
// out-of-range number for an integer, or a date-time that is not RFC 3339 is an error.
//
// Lists and maps: a plain std::vector or std::map member cannot tell "absent" from "empty";
// it is written as [] or {} (or as null when flagged kNullIfEmpty and empty). A member that
// must keep the difference is declared std::optional<std::vector<...>> or
// std::optional<std::map<...>>: absent is written as null, a given empty one as [] or {};
// decoding a missing key or null leaves it absent, [] or {} makes it present and empty. Its
// text form shows an absent one as an empty one, and it counts as empty (kOmitEmpty,
// kRequired) when absent or empty.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/mask.h"

namespace orvalo {

using Json = nlohmann::ordered_json;

// Field flags.
enum FieldFlag : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,   // left out of the JSON form when it holds its zero value
  kRequired = 1u << 1,    // the request readers insist on a non-zero value
  kSecret = 1u << 2,      // masked in text forms and masked copies
  kSecretURL = 1u << 3,   // a URL whose embedded credentials are masked
  kAsString = 1u << 4,    // an integer carried as a JSON string ("size": "123")
  kNullIfEmpty = 1u << 5, // an empty list is written as null, not []
  kSecretDSN = 1u << 6,   // a database connection string whose password is masked
};

template <class C, class M>
struct FieldDef {
  M C::*member;
  const char* name;  // the field's name in text forms
  const char* key;   // the JSON key
  unsigned flags;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(M C::*member, const char* name, const char* key,
                               unsigned flags = kNone) {
  return FieldDef<C, M>{member, name, key, flags};
}

template <class T>
concept Record = requires { T::fields(); };

// An RFC 3339 date-time carried as its text. The zero value is the zero instant.
struct DateTime {
  std::string text = "0001-01-01T00:00:00Z";
  bool operator==(const DateTime&) const = default;
};
bool IsRFC3339(std::string_view s);
// Now, in UTC, as RFC 3339 with nanoseconds trimmed of trailing zeros.
DateTime DateTimeNow();

// ---- what code outside the record mechanism may use ----

namespace record_traits {
template <class T>
struct List : std::false_type {};
template <class T, class A>
struct List<std::vector<T, A>> : std::true_type {};
template <class T>
struct StringMap : std::false_type {};
template <class V>
struct StringMap<std::map<std::string, V>> : std::true_type {};
template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {};
}  // namespace record_traits

// The member types a record may hold besides texts, truth values, numbers, date-times, JSON
// values and records: lists (std::vector), maps keyed by text, and optional values.
template <class T>
inline constexpr bool kIsList = record_traits::List<T>::value;
template <class T>
inline constexpr bool kIsStringMap = record_traits::StringMap<T>::value;
template <class T>
inline constexpr bool kIsOptional = record_traits::Optional<T>::value;
// An integer member (bool is not one).
template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The JSON type of a value as decoding errors name it: "object", "array", "string", "bool",
// "number" or "null".
std::string JsonTypeName(const Json& j);

// True when two keys are equal ignoring ASCII letter case: the rule by which a JSON key
// matches a declared key when no key matches exactly.
bool KeyEqualFold(std::string_view a, std::string_view b);

// Parses JSON text, refusing documents nested deeper than a fixed limit (deep nesting
// is never legitimate in our records and would exhaust the stack of recursive walkers).
// The error text begins with "json: ".
[[nodiscard]] Result<Json> ParseJsonText(std::string_view text);

namespace record_detail {

Error TypeError(const Json& j, std::string_view path, std::string_view type);

template <class T>
constexpr const char* GoTypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, DateTime>) return "time";
  else return "value";
}

// An optional list or map counts as empty when it is present but holds nothing; any other
// optional value counts as empty only when absent.
template <class T>
bool IsZeroOptionalContent(const T& v) {
  if constexpr (kIsList<T> || kIsStringMap<T>) return v.empty();
  else return false;
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (kIsList<T> || kIsStringMap<T>) return v.empty();
  else if constexpr (kIsOptional<T>) return !v.has_value() || IsZeroOptionalContent(*v);
  else if constexpr (std::is_same_v<T, Json>) return v.is_null();
  else return false;  // records and date-times are never "empty"
}

template <class T>
bool FitsInt(const Json& j, T* out) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(u);
    return true;
  }
  if (j.is_number_integer()) {
    int64_t s = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0) return false;
      if (static_cast<uint64_t>(s) > std::numeric_limits<T>::max()) return false;
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return false;
    }
    *out = static_cast<T>(s);
    return true;
  }
  return false;
}

Status ParseIntText(std::string_view text, bool is_unsigned, int64_t min, uint64_t max,
                    int64_t* s, uint64_t* u);

// ---- encoding ----

template <class T>
Json Encode(const T& v, unsigned flags = 0);

template <Record R>
Json EncodeRecord(const R& r) {
  Json out = Json::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = r.*(f.member);
              if ((f.flags & kOmitEmpty) && IsZero(v)) return;
              out[f.key] = Encode(v, f.flags);
            }(),
            ...);
      },
      R::fields());
  return out;
}

template <class T>
Json Encode(const T& v, unsigned flags) {
  if constexpr (Record<T>) {
    return EncodeRecord(v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return v.text;
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (kIsOptional<T>) {
    if (!v) return nullptr;
    return Encode(*v, flags);
  } else if constexpr (kIsList<T>) {
    if (v.empty() && (flags & kNullIfEmpty)) return nullptr;
    Json a = Json::array();
    for (const auto& e : v) a.push_back(Encode(e));
    return a;
  } else if constexpr (kIsStringMap<T>) {
    if (v.empty() && (flags & kNullIfEmpty)) return nullptr;
    Json o = Json::object();
    for (const auto& [k, e] : v) o[k] = Encode(e);
    return o;
  } else if constexpr (kIsInteger<T>) {
    if (flags & kAsString) return std::to_string(v);
    return v;
  } else {
    return v;
  }
}

// ---- decoding ----

template <class T>
Status Decode(const Json& j, T& out, const std::string& path, unsigned flags = 0);

template <Record R>
Status DecodeRecord(const Json& j, R& out, const std::string& path) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(TypeError(j, path.empty() ? R::kName : path, R::kName));
  Status st = Ok();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!st) return;
              auto it = j.find(f.key);
              if (it == j.end()) {
                for (auto i = j.begin(); i != j.end(); ++i) {
                  if (KeyEqualFold(i.key(), f.key)) {
                    it = i;
                    break;
                  }
                }
              }
              if (it == j.end()) return;
              std::string sub = (path.empty() ? std::string(R::kName) : path) + "." + f.key;
              st = Decode(*it, out.*(f.member), sub, f.flags);
            }(),
            ...);
      },
      R::fields());
  return st;
}

template <class T>
Status Decode(const Json& j, T& out, const std::string& path, unsigned flags) {
  if constexpr (Record<T>) {
    return DecodeRecord(j, out, path);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return Ok();
  } else {
    if (j.is_null()) return Ok();  // null leaves the zero value
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return Fail(TypeError(j, path, "string"));
      out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return Fail(TypeError(j, path, "bool"));
      out = j.get<bool>();
    } else if constexpr (kIsInteger<T>) {
      if (flags & kAsString) {
        if (!j.is_string()) return Fail(TypeError(j, path, GoTypeName<T>()));
        int64_t s = 0;
        uint64_t u = 0;
        Status st = ParseIntText(j.get<std::string>(), std::is_unsigned_v<T>,
                                 static_cast<int64_t>(std::numeric_limits<T>::min()),
                                 static_cast<uint64_t>(std::numeric_limits<T>::max()), &s, &u);
        if (!st) {
          return Fail("json: invalid use of ,string struct tag, trying to unmarshal \"" +
                      j.get<std::string>() + "\" into " + GoTypeName<T>());
        }
        out = std::is_unsigned_v<T> ? static_cast<T>(u) : static_cast<T>(s);
        return Ok();
      }
      if (!j.is_number()) return Fail(TypeError(j, path, GoTypeName<T>()));
      T v{};
      if (!FitsInt<T>(j, &v)) {
        return Fail("json: cannot unmarshal number " + j.dump() + " into field " + path +
                    " of type " + GoTypeName<T>());
      }
      out = v;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return Fail(TypeError(j, path, "float64"));
      out = j.get<T>();
    } else if constexpr (std::is_same_v<T, DateTime>) {
      if (!j.is_string()) return Fail(TypeError(j, path, "time"));
      std::string s = j.get<std::string>();
      if (!IsRFC3339(s)) {
        return Fail("parsing time \"" + s + "\" as RFC 3339 failed for field " + path);
      }
      out.text = std::move(s);
    } else if constexpr (kIsOptional<T>) {
      typename T::value_type v{};
      Status st = Decode(j, v, path, flags);
      if (!st) return st;
      out = std::move(v);
    } else if constexpr (kIsList<T>) {
      if (!j.is_array()) return Fail(TypeError(j, path, "array"));
      T v;
      v.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type item{};
        Status st = Decode(e, item, path);
        if (!st) return st;
        v.push_back(std::move(item));
      }
      out = std::move(v);
    } else if constexpr (kIsStringMap<T>) {
      if (!j.is_object()) return Fail(TypeError(j, path, "map"));
      T v;
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type item{};
        Status st = Decode(it.value(), item, path);
        if (!st) return st;
        v[it.key()] = std::move(item);
      }
      out = std::move(v);
    } else {
      static_assert(sizeof(T) == 0, "unsupported field type");
    }
    return Ok();
  }
}

// ---- text forms ----

enum class TextMode { kValues, kNames };

template <class T>
void AppendText(std::string& out, const T& v, TextMode mode, unsigned flags = 0);

void AppendJsonText(std::string& out, const Json& j);
void AppendDouble(std::string& out, double d);

template <Record R>
void AppendRecordText(std::string& out, const R& r, TextMode mode) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!first) out.push_back(' ');
              first = false;
              if (mode == TextMode::kNames) {
                out += f.name;
                out.push_back(':');
              }
              AppendText(out, r.*(f.member), mode, f.flags);
            }(),
            ...);
      },
      R::fields());
  out.push_back('}');
}

template <class T>
void AppendText(std::string& out, const T& v, TextMode mode, unsigned flags) {
  if constexpr (Record<T>) {
    AppendRecordText(out, v, mode);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (flags & kSecret) out += MaskSecret(v);
    else if (flags & kSecretURL) out += MaskURLCredentials(v);
    else if (flags & kSecretDSN) out += MaskDSN(v);
    else out += v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (kIsInteger<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    out += v.text;
  } else if constexpr (std::is_same_v<T, Json>) {
    AppendJsonText(out, v);
  } else if constexpr (kIsOptional<T>) {
    using V = typename T::value_type;
    if (v) AppendText(out, *v, mode, flags);
    else if constexpr (kIsList<V> || kIsStringMap<V>) AppendText(out, V{}, mode, flags);
    else out += "<nil>";
  } else if constexpr (kIsList<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      AppendText(out, e, mode);
    }
    out.push_back(']');
  } else if constexpr (kIsStringMap<T>) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {  // std::map: keys already ascending
      if (!first) out.push_back(' ');
      first = false;
      out += k;
      out.push_back(':');
      AppendText(out, e, mode);
    }
    out.push_back(']');
  } else {
    static_assert(sizeof(T) == 0, "unsupported field type");
  }
}

// ---- masking ----

template <class T>
void MaskInPlace(T& v, unsigned flags = 0) {
  if constexpr (Record<T>) {
    std::apply([&](const auto&... f) { (MaskInPlace(v.*(f.member), f.flags), ...); },
               T::fields());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (flags & kSecret) v = MaskSecret(v);
    else if (flags & kSecretURL) v = MaskURLCredentials(v);
    else if (flags & kSecretDSN) v = MaskDSN(v);
  } else if constexpr (kIsOptional<T>) {
    if (v) MaskInPlace(*v, flags);
  } else if constexpr (kIsList<T>) {
    for (auto& e : v) MaskInPlace(e);
  } else if constexpr (kIsStringMap<T>) {
    for (auto& [k, e] : v) MaskInPlace(e);
  }
}

}  // namespace record_detail

// The JSON form of a value, keys in declared order.
template <class T>
Json ToJson(const T& v) {
  return record_detail::Encode(v);
}

// The JSON text of a value; invalid UTF-8 inside texts is replaced, never thrown on.
template <class T>
std::string ToJsonText(const T& v) {
  return ToJson(v).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Decodes a parsed JSON value into `out` (which keeps its prior values where the JSON
// has no key). `path` names a value that is not a record in error texts ("run_args" gives
// "json: cannot unmarshal number into field run_args of type string"); a record names
// itself.
template <class T>
Status FromJson(const Json& j, T& out, const std::string& path = {}) {
  return record_detail::Decode(j, out, path);
}

// Parses and decodes JSON text into a new value; `path` as for FromJson.
template <class T>
Result<T> DecodeJson(std::string_view text, const std::string& path = {}) {
  auto parsed = ParseJsonText(text);
  if (!parsed) return Fail(parsed.error());
  T out{};
  Status st = FromJson(*parsed, out, path);
  if (!st) return Fail(st.error());
  return out;
}

// "{Name:value Other:{...} List:[a b]}": field names, secrets masked.
template <class T>
std::string TextWithNames(const T& v) {
  std::string out;
  record_detail::AppendText(out, v, record_detail::TextMode::kNames);
  return out;
}

// "{value value}": field values only, secrets masked.
template <class T>
std::string TextValues(const T& v) {
  std::string out;
  record_detail::AppendText(out, v, record_detail::TextMode::kValues);
  return out;
}

// The request readers' check of a record's own members flagged kRequired (not of nested
// records): each one holding its zero value (see kOmitEmpty) adds one line
//   Key: 'CodeConfig.GitUrl' Error:Field validation for 'GitUrl' failed on the 'required' tag
// in declared order; the lines joined by "\n" are the error.
template <Record R>
[[nodiscard]] Status CheckRequiredMembers(const R& rec) {
  std::string failures;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!(f.flags & kRequired) || !record_detail::IsZero(rec.*(f.member))) return;
              if (!failures.empty()) failures += "\n";
              failures += std::string("Key: '") + R::kName + "." + f.name +
                          "' Error:Field validation for '" + f.name +
                          "' failed on the 'required' tag";
            }(),
            ...);
      },
      R::fields());
  if (!failures.empty()) return Fail(failures);
  return Ok();
}

// A copy with every secret field masked, for printing or storing.
template <class T>
T Masked(T v) {
  record_detail::MaskInPlace(v);
  return v;
}

}  // namespace orvalo
