// The `status` command: one look at a job set, without waiting. It reads the settings,
// logs in and asks the platform once for the job set's main job ("1") and its data-return
// job ("4"), and once whether a result package exists. It prints the job set's status
// (that of the main job, as `train` and `attach` read it), the platform's remark on the main
// job (the reason a failed or stopped job set gives), its sub-tasks with their cluster
// name, start and end times, and the result (for a job set that ended Failed or Stopped:
// none, and none is to come);
// with --json the same as one JSON object and nothing else on standard output.
//
// Exit status: 0 when the platform answered about the job set; 2 when it does not know the
// job set or the exchange failed (the reason on the error stream; with --json also as
// {"job_set_id": ..., "error": ...} on standard output); 1 when the settings cannot be read.
//
// Its output is for scripts: no start-up lines (cmd/command_output.h), and none of the services'
// reports on standard output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/reporter.h"
#include "cmd/environment.h"
#include "models/record.h"

namespace CLI {
class App;
}

namespace orvalo {

struct StatusOptions {
  std::string job_set_id;
  bool json = false;
};

CLI::App* AddStatusCommand(CLI::App& root, StatusOptions* opts);

[[nodiscard]] Status RunStatus(const StatusOptions& opts, const CommandEnvironment& env);

// The status of the main job of each of `jobSetIDs`, in order, as the platform of the
// environment's settings gives it now ("" while the job set has no sub-task), asked with one
// login. The whole fails when the settings cannot be read (status 1, as RunStatus) or the
// login fails; one job set's failed query is its own element's error.
[[nodiscard]] Result<std::vector<Result<std::string>>> MainJobStatuses(
    const std::vector<std::string>& jobSetIDs, const CommandEnvironment& env,
    const std::shared_ptr<Reporter>& reporter);

// The text lines of a status object as RunStatus prints them.
[[nodiscard]] std::string StatusText(const Json& status);

}  // namespace orvalo
