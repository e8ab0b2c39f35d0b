// The job-set request of a submission, built from the run configuration, the target
// cluster and the binding ids. The task type decides its shape:
//   "AI"            training: the main job and a data-return job ("4") that returns its output;
//   "QTX_Inference" inference: the main job only, marked "onlyCreate";
//   anything else   the main job only.
#pragma once

#include <string>

#include "base/context.h"
#include "base/reporter.h"
#include "models/job.h"
#include "models/run_config.h"
#include "models/workflow.h"

namespace orvalo {

// Builds the request; reports the run's resource record first (a detail line). `ctx` is
// not used. The main job's name is "remote-task" followed by a fresh unique id. Cannot fail.
[[nodiscard]] SubtaskRequest BuildSubmitTaskRequest(const ContextPtr& ctx, const AuthData& authData,
                                                    const RunConfig& config,
                                                    const std::string& clusterID,
                                                    const BindResultSet& bindResultSet,
                                                    const std::string& taskType,
                                                    Reporter& reporter = *FullTerminalReporter());

// The display word of a task type, used in messages: "训练", "推理" or "未知".
[[nodiscard]] std::string getTaskTypeName(const std::string& taskType);

}  // namespace orvalo
