// Whole-number settings read from text (environment variables): one reader, one policy.
// Unset or empty gives the default; anything but a whole number inside the range is an
// error that names the variable, the value and the range.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace orvalo {

// One whole-number setting of the environment.
struct BoundedInteger {
  const char* name;  // the variable, e.g. "ORVALO_SYNC_LIMIT"
  const char* what;  // what the value is, for the error: "limit", "deadline", ...
  const char* unit;  // how the range reads: "a whole number", "whole seconds", ...
  int64_t min;
  int64_t max;
  int64_t fallback;  // when unset or empty
};

// The value of `spec` from the text `value` (null: unset). An error reads
//   ORVALO_HEADER_TIMEOUT: invalid deadline "0" (whole seconds from 1 to 3600)
[[nodiscard]] Result<int64_t> ReadBoundedInteger(const BoundedInteger& spec, const char* value);

}  // namespace orvalo
