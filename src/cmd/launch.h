// The training launch: the second half of the `train` run function, and the `attach`
// command's run. Given a validated run configuration (or the id of a job set submitted
// earlier) it reads the platform settings, builds the services of the training workflow,
// runs the task to its end and returns the outcome.
//
// Both take SIGINT and SIGTERM themselves for the time of the call (cmd/interrupt.h), so
// they must be called before the process starts any thread:
//   - before the submission request (settings, login, preparation) an interrupt ends the
//     process at once with status 130 / 143, after LaunchOptions::beforeExitAtOnce; nothing
//     was submitted, so nothing is lost;
//   - from the submission on, it cancels the run: the current exchange ends, the log capture
//     makes its last copy, the job set id and the `orvalo attach` command that picks the
//     run up again are written to the error stream, and the returned error carries an
//     Interrupted payload with the status 130 / 143. The job set keeps running remotely.
// Transfers show their progress on the error stream when it is a terminal.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/reporter.h"
#include "cmd/environment.h"
#include "cmd/settings.h"
#include "config/config.h"
#include "models/run_config.h"
#include "runners/task_runner.h"

namespace orvalo {

struct LaunchOptions {
  // Echo each new part of the training log to the error stream as it is fetched.
  bool followLog = false;
  // Train only: end right after the submission with the job set id and the `orvalo attach`
  // command that follows it (status 0), without polling.
  bool detach = false;
  // Observers of the run's stages, called after the launch's own (e.g. for a summary).
  RunStages observe;
  // Called with the signal when an interrupt ends the process at once (before the
  // submission), right before it ends (e.g. to write the summary).
  std::function<void(int signo)> beforeExitAtOnce;
  // Where the settings reader, the services and the runner report, and the launch's own
  // dump of the settings (detail); null: FullTerminalReporter().
  std::shared_ptr<Reporter> reporter;
};

// Where the training log copy of `jobSetID` is written under the log directory `logDir`
// (CommandEnvironment::remoteLogDir): "<logDir>/<id>.log".
[[nodiscard]] std::string RemoteLogCopyPath(const std::string& logDir, const std::string& jobSetID);

// The command that follows job set `jobSetID` to its results in `taskOutput`, with each
// word quoted for a POSIX shell: "orvalo attach 8001 -o ./out -f".
[[nodiscard]] std::string AttachCommandLine(const std::string& jobSetID,
                                            const std::string& taskOutput);

// Runs one training task described by `cfg`. Returns an error when the workflow fails
// (the command line then ends with status 2) or was interrupted (payload Interrupted);
// an output directory that cannot be written and settings that cannot be read are logged
// and returned with an ExitWithStatus payload of 1.
[[nodiscard]] Status RunTrainingLaunch(const RunConfig& cfg, const CommandEnvironment& env,
                                       const LaunchOptions& opts = {});

// Follows the existing job set `jobSetID` as the second half of a training run would: log
// in, poll with back-off while copying the log, fetch the results into `taskOutput`.
// Outcomes and interrupts as RunTrainingLaunch.
[[nodiscard]] Status RunAttachLaunch(const std::string& jobSetID, const std::string& taskOutput,
                                     const CommandEnvironment& env, const LaunchOptions& opts = {});

}  // namespace orvalo
