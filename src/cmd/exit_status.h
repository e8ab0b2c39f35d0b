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

// Payload of a failed run's error: the run's outcome in one line, printed last on the error
// stream (after the "Error:" line and the usage) so that it is what a user sees at the end,
// and its reason alone, for a script (`--json`'s "reason").
//   Line   "orvalo: job set 8003 failed: CUDA out of memory (log: /remote-logs/8003.log)"
//          "orvalo: no job set submitted: 克隆失败: ..."
//   Reason "CUDA out of memory"
// ExitStatus is the status the command ends with after the usual report ("Error:" and the
// usage): 2 for a failed run, 1 when `attach` could not reach the platform or was refused.
struct RunOutcome {
  std::string Line;
  std::string Reason;
  int ExitStatus = 2;
};

// `error` with the outcome of a run that submitted nothing: "orvalo: no job set submitted:
// <error text>". An error that already carries an outcome is returned as it is.
[[nodiscard]] Error NothingSubmitted(Error error);

// The reason a failed run gives a script: its RunOutcome's reason, else the error's text.
[[nodiscard]] std::string RunFailureReason(const Error& error);

// Logs `line` (the standard logger, error stream) and returns the error that ends the
// command with `status` without further report.
[[nodiscard]] Error Reported(const std::string& line, int status);

// The exit status the command line gives a run function's result: 0, the status of an
// Interrupted, ExitWithStatus or RunOutcome payload, else 2.
[[nodiscard]] int ExitStatusOf(const Status& result);

}  // namespace orvalo
