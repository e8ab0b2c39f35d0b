// The workflow runner: carries one training task from login to downloaded results.
//
// It calls the four services in a fixed order — login, preparation, submission — then polls
// the job set's status with back-off while a background thread copies the remote training
// log, and fetches the results once the task has completed. It knows nothing of HTTP or the
// platform's formats; every exchange lies behind the service interfaces.
//
// A token refused by the platform (HTTP 401) during submission, status polling, the result
// fetch or the log capture is dropped; the runner logs in again and repeats that exchange
// once with the new token. While the token stays valid nothing of this shows.
//
// Ownership: the runner shares ownership of its services. Thread-safety: RunTask is meant
// to be called once, from one thread; it starts and joins the log capture thread itself.
// All waits go through the injected clock (the clock must outlive the runner).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/reporter.h"
#include "models/run_config.h"
#include "models/workflow.h"
#include "service/interfaces.h"

namespace orvalo {

// Observers of a run's stages (either may be empty). Called on the runner's thread.
struct RunStages {
  // Right before the submission request: from here on the run may create a job set.
  std::function<void()> OnSubmitting;
  // The job set exists; its id.
  std::function<void(const std::string&)> OnSubmitted;
  // Each successful poll that holds a sub-task: the first sub-task's status.
  std::function<void(const std::string&)> OnPolled;
  // Right before the results of a completed task are fetched.
  std::function<void()> OnFetchingResult;
  // When set, RunTask ends with success right after the submission (OnSubmitted has run):
  // no pause, no polling, no log capture, no result fetch. The job set keeps running.
  bool DetachAfterSubmit = false;
};

// Payload of the error of AttachTask for a job set the platform says it does not know.
struct UnknownJobSet {
  std::string JobSetID;
};

// Payload of the error of a run whose job set ended in a terminal status other than
// "Completed": that status and the platform's remark on the main job (empty when it gave
// none). The error's text stays "远程任务执行失败:".
struct RemoteTaskEnded {
  std::string Status;
  std::string Remark;
};

// The text of a run's error for its report: the error's text, and for a job set that ended
// unsuccessfully its status and remark after it ("远程任务执行失败: Failed: out of memory").
std::string RunErrorText(const Error& error);

// The closing lines of a run, printed by the command after its own outcome line. `logCopy`
// is the path of the local log copy, or a short text saying there is none.
//   "job set 8001 completed: results in ./out; log copy: /remote-logs/8001.log"
std::string RunSuccessSummary(const std::string& jobSetID, const std::string& outputDir,
                              const std::string& logCopy);
//   "job set 8001: last status Failed; log copy: /remote-logs/8001.log"
std::string RunFailureDetail(const std::string& jobSetID, const std::string& lastStatus,
                             const std::string& logCopy);

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;

  // Runs the whole workflow; success only when the task completed and its results were
  // fetched. Login, preparation, submission and result errors are returned unchanged.
  [[nodiscard]] virtual Status RunTask(const ContextPtr& ctx, const RunConfig& config) = 0;

  // The second half of RunTask for a job set submitted earlier: logs in, then polls with
  // back-off while the log is captured, and fetches the results into `taskOutput` once the
  // task has completed. Success only when the results were fetched; a task that ended in
  // another terminal status fails like RunTask. A job set the platform does not know
  // (IsJobSetNotFound on the first status query) fails at once, before any log capture,
  // with an UnknownJobSet payload.
  [[nodiscard]] virtual Status AttachTask(const ContextPtr& ctx, const std::string& jobSetID,
                                          const std::string& taskOutput) = 0;

  // Polls the job set's status until its first sub-task reaches a terminal status and
  // returns that reply; gives up after the 6th consecutive failed poll, or when `ctx` ends
  // (then the context's error).
  [[nodiscard]] virtual Result<TaskDetailResponse> PollTaskStatusWithBackoff(
      const ContextPtr& ctx, const AuthData& authData, const std::string& jobSetID) = 0;
};

// Builds a runner over the four services (none may be null). Its lines go to `reporter`: the
// steps of the run (login, cluster, submission, the terminal status) as progress, the polls
// on the way as detail, a failed poll and a failed log capture as warnings.
std::unique_ptr<TaskRunner> NewTaskRunner(
    std::shared_ptr<AuthService> authService,
    std::shared_ptr<PreparationService> preparationService,
    std::shared_ptr<TaskService> taskRunService, std::shared_ptr<LogService> logService,
    Clock& clock = RealClock(), RunStages stages = {},
    std::shared_ptr<Reporter> reporter = FullTerminalReporter());

// True for the terminal statuses "Completed", "Failed", "Succeed" and "Stopped" (exact).
bool IsCompleted(std::string_view status);

// The smaller of two durations.
Duration mymin(Duration a, Duration b);

}  // namespace orvalo
