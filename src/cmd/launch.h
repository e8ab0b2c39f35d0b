// The training launch: the second half of the `train` run function. Given a validated run
// configuration it reads the platform settings, builds the services of the training
// workflow, runs one training task to its end and returns the outcome.
#pragma once

#include "base/error.h"
#include "models/run_config.h"

namespace orvalo {

// Runs one training task described by `cfg`. Returns an error when the workflow fails
// (the command line then ends with status 2); start-up failures of the settings reader are
// logged and end the process with status 1 inside this call.
[[nodiscard]] Status RunTrainingLaunch(const RunConfig& cfg);

}  // namespace orvalo
