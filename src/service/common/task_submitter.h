// Submission of job sets to the platform's job service, for training ("AI") and inference
// ("QTX_Inference") alike; the task type given at construction decides the job set's shape
// (see task_builder.h).
//
// Thread-safety: SubmitTask may run on several threads at once through one submitter; the
// caller's token goes with its exchange. The submitter shares ownership of its platform.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "models/job.h"
#include "models/run_config.h"
#include "models/workflow.h"
#include "platform/platform_api.h"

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

  // Builds the job set and posts it with the caller's token. `ctx` is not observed: the
  // exchange runs to its end or to the client's time-out. Failures: the exchange's error
  // unchanged (an HTTPError payload for a refused status), the decoder's
  // error unchanged, or "submit <word> task failed: <code>" when the reply's code is not "OK".
  [[nodiscard]] virtual Result<SubmittedJobSet> SubmitTask(const ContextPtr& ctx,
                                                           const AuthData& authData,
                                                           const RunConfig& config,
                                                           const std::string& clusterID,
                                                           const BindResultSet& bindResultSet) = 0;

  virtual const std::string& TaskType() const = 0;
};

std::shared_ptr<TaskSubmitter> NewTaskSubmitter(std::shared_ptr<PlatformAPI> platform,
                                                std::string taskType);

}  // namespace orvalo
