// Submission of job sets to the platform's job service, for training ("AI") and inference
// ("QTX_Inference") alike; the task type given at construction decides the job set's shape
// (see task_builder.h).
//
// The exchange goes with the token of the command's session (a refused token renews the
// login for that one exchange, platform_session.h); a job name the platform says is taken
// makes the job set be built again with new names, at most kMaxNewNames times.
//
// Thread-safety: SubmitTask may run on several threads at once through one submitter. The
// submitter shares ownership of its platform channel.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "models/job.h"
#include "models/run_config.h"
#include "models/workflow.h"
#include "platform/platform_session.h"

namespace orvalo {

// What a successful submission yields: the platform's job-set id (returned as given, also
// when empty) and the request that was sent.
struct SubmittedJobSet {
  std::string JobSetID;
  SubtaskRequest Request;
};

class TaskSubmitter {
 public:
  virtual ~TaskSubmitter() = default;

  // Builds the job set and posts it. `ctx` is not observed by the exchange: it runs to its
  // end or to the client's time-out. Failures: the exchange's error unchanged (an HTTPError
  // payload for a refused status), the decoder's error unchanged, or "submit <word> task
  // failed: <code>" when the reply's code is not "OK" (the refusal kept as its cause).
  [[nodiscard]] virtual Result<SubmittedJobSet> SubmitTask(const ContextPtr& ctx,
                                                           const AuthData& authData,
                                                           const RunConfig& config,
                                                           const std::string& clusterID,
                                                           const BindResultSet& bindResultSet) = 0;

  virtual const std::string& TaskType() const = 0;
};

// The request and the platform's reply are reported to `reporter` as detail lines, a failed
// submission as an error, a taken job name as a warning.
std::shared_ptr<TaskSubmitter> NewTaskSubmitter(
    PlatformChannel platform, std::string taskType,
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

}  // namespace orvalo
