// The `train` command: its options, and the front of its run function, which turns the
// option values into a validated, printed run configuration before handing it to the
// training launch (cmd/launch.h).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/reporter.h"
#include "cmd/environment.h"
#include "models/run_config.h"

namespace CLI {
class App;
}

namespace orvalo {

// The values of the `train` options, filled once by the option parser and only read
// afterwards. Text options default to empty, `image` to 0.
struct TrainOptions {
  std::string code_config;    // JSON object: CodeConfig
  std::string resource;       // JSON object: ResourceConfig
  int64_t image = 0;          // id of the run image
  std::string resource_type;  // accepted, not used
  std::string command;        // start file inside the code repository
  std::string run_args;       // JSON array of "key=value" texts
  std::string dataset;        // JSON object: DataResourceConfig
  std::string model_name;     // JSON object: DataResourceConfig, optional
  std::string task_output;    // local directory for the results
  std::string remote_log;     // accepted, not used
  bool follow_log = false;    // echo the training log on the error stream
  bool detach = false;        // end after the submission, without following the job set
  bool json = false;          // one JSON object on standard output, every other line on stderr
  bool dry_run = false;       // run every check that creates nothing, then end
  bool quiet = false;         // leave request dumps and per-poll lines out
  std::string summary_json;   // file that receives the run's outcome as one JSON object
  std::string spec;           // run description file (YAML or JSON) with option values
  // Long names of the options given on the command line (filled after the parse); they
  // take precedence over the --spec file's values.
  std::set<std::string> given;
};

// Registers `train` on `root` with its options bound to *opts and its positional arguments
// collected into *args. Both must outlive the parse. Returns the sub-command.
CLI::App* AddTrainCommand(CLI::App& root, TrainOptions* opts, std::vector<std::string>* args);

// The `train` run function. Prints the positional arguments, builds, prints and validates
// the run configuration, then runs the training launch and returns its result. A run
// configuration that cannot be built or validated is logged and ends the process at once
// with status 1.
[[nodiscard]] Status RunTrain(const TrainOptions& opts, const std::vector<std::string>& args,
                              const CommandEnvironment& env);

// Builds the run configuration from the option values. Creates a fresh temporary directory
// (mode 0700, "code-" and a random part, in $TMPDIR or /tmp) as the code's MountPath before
// decoding the other options; the directory is never removed, also when a later step fails.
// Errors name the step and hold the option text and the cause; in the code option's
// message the repository secrets are masked.
[[nodiscard]] Result<RunConfig> parseParams(const TrainOptions& opts);

// Turns "key=value" elements into a map: key and value trimmed of white space, one leading
// "--" removed from the key, the excluded keys ("dataset", "model_name", "model_output")
// dropped, later keys replacing earlier ones. An element without exactly one "=" fails.
[[nodiscard]] Result<std::map<std::string, std::string>> ParseRunArgs(
    const std::vector<std::string>& args);

// Reports the run configuration, one detail line per record (standard output on the
// terminal), secrets masked.
void printParams(const RunConfig& cfg, Reporter& reporter = *FullTerminalReporter());

}  // namespace orvalo
