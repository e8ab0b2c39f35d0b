// Checks that a run configuration may be run.
#pragma once

#include "base/error.h"
#include "models/run_config.h"

namespace orvalo {

// Returns the first failure, in this order: Image is 0 -> "image is required"; Command is
// empty -> "command is required". Pure function.
[[nodiscard]] Status ValidateConfig(const RunConfig& cfg);

}  // namespace orvalo
