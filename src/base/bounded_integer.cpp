/*
 * Parses a decimal setting and checks its range, falling back to the default when there is no
 * text.
 */
#include "base/bounded_integer.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace orvalo {

Result<int64_t> ReadBoundedInteger(const BoundedInteger& spec, const char* value) {
  if (value == nullptr || *value == '\0') return spec.fallback;
  std::string_view text(value);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Stopping before the end rejects "12x"; from_chars itself rejects " 5", "+5" and values too
  // large for int64_t.
  if (ec != std::errc() || end != text.data() + text.size() || n < spec.min || n > spec.max) {
    return Fail(fmt::format("{}: invalid {} \"{}\" ({} from {} to {})", spec.name, spec.what, text,
                            spec.unit, spec.min, spec.max));
  }
  return n;
}

}  // namespace orvalo
