// Strict shape checks for the JSON the simulated platform receives.
//
// The program's own decoding is lenient (missing keys give zero values, letter case is
// ignored). The simulator is deliberately strict instead, so that a request the real
// platform would misread fails loudly here: CheckShape<R> walks the declaration of record R
// (the same Field lists the records use) and demands that the JSON has exactly that shape.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/record.h"

namespace orvalo::sim {

enum class ShapeMode {
  // Every member present under its exact key (members flagged kOmitEmpty may be left out);
  // no other key.
  kExact,
  // Members may be left out; no unknown key (for hand-written files such as scenarios).
  kKnownKeysOnly,
};

namespace shape_detail {

template <class T>
Status CheckValue(const Json& j, const std::string& path, ShapeMode mode, unsigned flags);

inline std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

inline Error Mismatch(const std::string& path, std::string_view want, const Json& got) {
  return Error(path + ": expected " + std::string(want) + ", got " +
               JsonTypeName(got));
}

template <Record R>
Status CheckRecord(const Json& j, const std::string& path, ShapeMode mode) {
  if (!j.is_object()) return Fail(Mismatch(path.empty() ? "body" : path, "an object", j));
  Status st = Ok();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!st) return;
              const std::string sub = Join(path, f.key);
              auto it = j.find(f.key);
              if (it == j.end()) {
                for (auto i = j.begin(); i != j.end(); ++i) {
                  if (KeyEqualFold(i.key(), f.key)) {
                    st = Fail(Join(path, i.key()) + ": key must be written \"" +
                              std::string(f.key) + "\"");
                    return;
                  }
                }
                if (mode == ShapeMode::kExact && !(f.flags & kOmitEmpty)) {
                  st = Fail(sub + ": missing");
                }
                return;
              }
              using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
              st = CheckValue<M>(*it, sub, mode, f.flags);
            }(),
            ...);
      },
      R::fields());
  if (!st) return st;
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    std::apply([&](const auto&... f) { ((known = known || it.key() == f.key), ...); }, R::fields());
    if (!known) return Fail(Join(path, it.key()) + ": unknown key");
  }
  return Ok();
}

template <class T>
Status CheckValue(const Json& j, const std::string& path, ShapeMode mode, unsigned flags) {
  if constexpr (Record<T>) {
    return CheckRecord<T>(j, path, mode);
  } else if constexpr (std::is_same_v<T, Json>) {
    return Ok();
  } else if constexpr (kIsOptional<T>) {
    if (j.is_null()) return Ok();
    return CheckValue<typename T::value_type>(j, path, mode, flags);
  } else if constexpr (kIsList<T>) {
    if (j.is_null()) return Ok();
    if (!j.is_array()) return Fail(Mismatch(path, "a list", j));
    for (size_t i = 0; i < j.size(); i++) {
      Status st =
          CheckValue<typename T::value_type>(j[i], path + "[" + std::to_string(i) + "]", mode, 0);
      if (!st) return st;
    }
    return Ok();
  } else if constexpr (kIsStringMap<T>) {
    if (j.is_null()) return Ok();
    if (!j.is_object()) return Fail(Mismatch(path, "an object", j));
    for (auto it = j.begin(); it != j.end(); ++it) {
      Status st = CheckValue<typename T::mapped_type>(it.value(), Join(path, it.key()), mode, 0);
      if (!st) return st;
    }
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Fail(Mismatch(path, "a string", j));
    return Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Fail(Mismatch(path, "a boolean", j));
    return Ok();
  } else if constexpr (kIsInteger<T>) {
    if (flags & kAsString) {
      if (!j.is_string()) return Fail(Mismatch(path, "an integer in a string", j));
      return Ok();
    }
    if (!j.is_number_integer()) return Fail(Mismatch(path, "an integer", j));
    return Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return Fail(Mismatch(path, "a number", j));
    return Ok();
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (!j.is_string() || !IsRFC3339(j.get<std::string>())) {
      return Fail(path + ": expected an RFC 3339 date-time");
    }
    return Ok();
  } else {
    static_assert(sizeof(T) == 0, "unsupported field type");
  }
}

}  // namespace shape_detail

// Checks `j` against record R (see ShapeMode); the error names the first offending key path,
// e.g. "jobSetInfo.jobs[0].files.image.imageID: expected an integer, got string".
template <Record R>
[[nodiscard]] Status CheckShape(const Json& j, ShapeMode mode = ShapeMode::kExact) {
  return shape_detail::CheckRecord<R>(j, "", mode);
}

// CheckShape, then the record's own decoding (which also checks integer ranges).
template <Record R>
[[nodiscard]] Result<R> DecodeStrict(const Json& j, ShapeMode mode = ShapeMode::kExact) {
  Status st = CheckShape<R>(j, mode);
  if (!st) return Fail(st.error());
  R out{};
  Status dec = FromJson(j, out);
  if (!dec) return Fail(dec.error());
  return out;
}

}  // namespace orvalo::sim
