// How a command's run function tells `main` the exit status: run functions never end the
// process themselves, they return an error, and the command line turns it into a status.
#pragma once

#include <string>

#include "base/error.h"

namespace orvalo {

// Payload of an error that carries its own exit status and has already been reported
// (the command line then ends with that status, without the usage text).
struct ExitWithStatus {
  int Status = 1;
};

// Logs `line` (the standard logger, error stream) and returns the error that ends the
// command with `status` without further report.
[[nodiscard]] Error Reported(const std::string& line, int status);

// The exit status the command line gives a run function's result: 0, the status of an
// Interrupted or ExitWithStatus payload, else 2.
[[nodiscard]] int ExitStatusOf(const Status& result);

}  // namespace orvalo
