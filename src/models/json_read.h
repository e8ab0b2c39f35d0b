// Reading JSON text into a Json value in one pass, in time linear in the text and with
// memory proportional to it, whatever its shape:
//   - members keep the order they were written in; a key written twice keeps its first
//     place and its last value;
//   - objects are filled without a search per member (a repeated key is found once the
//     object is complete, by sorting its keys), so objects with many keys cost no more per
//     byte than any other text;
//   - nesting deeper than JsonReadLimits::maxDepth is refused;
//   - with a size bound, the memory the value would take (counted as it is built, from the
//     sizes of this library's nodes) is kept under `sizeFactor` times the text's bytes plus
//     `sizeAllowance`: a text over it is refused as soon as the count passes the bound,
//     naming the member where it did;
//   - with a context, reading stops with the context's error soon after it ends.
// Error texts begin with "json: ".
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "models/record.h"

namespace orvalo {

inline constexpr int kMaxJsonDepth = 512;

struct JsonReadLimits {
  int maxDepth = kMaxJsonDepth;
  // The bound on the value's memory: sizeFactor * text bytes + sizeAllowance; none when
  // sizeFactor is 0.
  uint64_t sizeFactor = 0;
  uint64_t sizeAllowance = 0;
  // Reading ends with this context (null: never).
  const Context* ctx = nullptr;
};

// The limits of a request body: nesting, and a decoded form of at most twice the body's
// bytes (plus a small allowance, so that small bodies of any shape fit).
inline constexpr uint64_t kRequestJsonSizeFactor = 2;
inline constexpr uint64_t kRequestJsonAllowance = 256 * 1024;
JsonReadLimits RequestJsonLimits(const Context* ctx);

[[nodiscard]] Result<Json> ReadJsonText(std::string_view text, const JsonReadLimits& limits);

// Reads and decodes JSON text into a new value under `limits`; `path` as for FromJson.
template <class T>
Result<T> DecodeJsonWith(std::string_view text, const JsonReadLimits& limits,
                         const std::string& path = {}) {
  auto parsed = ReadJsonText(text, limits);
  if (!parsed) return Fail(parsed.error());
  T out{};
  Status st = FromJson(*parsed, out, path);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace orvalo
