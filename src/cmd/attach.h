// The `attach` command: picks up a training job set submitted earlier (for instance by a
// `train` that was interrupted) and follows it to its results, as the second half of
// `train` would.
#pragma once

#include <string>

#include "base/error.h"
#include "cmd/environment.h"

namespace CLI {
class App;
}

namespace orvalo {

// The values of the `attach` options; filled once by the parser, only read afterwards.
struct AttachOptions {
  std::string job_set_id;   // positional: the job set to follow
  std::string task_output;  // local directory for the results
  bool follow_log = false;  // echo the training log on the error stream
  bool quiet = false;       // leave request dumps and per-poll lines out
  std::string summary_json; // file that receives the run's outcome as one JSON object
  bool json = false;        // one JSON object on standard output, every other line on stderr
};

// Registers `attach` on `root` with its options bound to *opts (which must outlive the
// parse). Returns the sub-command.
CLI::App* AddAttachCommand(CLI::App& root, AttachOptions* opts);

// The `attach` run function: an empty job set id or output directory is a usage error;
// otherwise the launch's outcome (cmd/launch.h).
[[nodiscard]] Status RunAttach(const AttachOptions& opts, const CommandEnvironment& env);

}  // namespace orvalo
