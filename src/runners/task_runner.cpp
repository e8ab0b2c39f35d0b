/*
 * Drives one job set from login to fetched results. RunTask submits a new one and AttachTask takes
 * an existing id; both then meet in followJobSet, which polls on the calling thread while a second
 * thread captures the log. The two threads share a CompletionSignal, through which the runner
 * tells the capture to finish and the capture reports that it has ended. Errors travel back as
 * return values, some with a payload that callers can look up.
 */
#include "runners/task_runner.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/completion.h"
#include "platform/platform_api.h"

namespace orvalo {
namespace {

using std::chrono::seconds;

constexpr Duration kSubmitPause = seconds(5);
constexpr Duration kPollInterval = seconds(10);
// Doubled before its first use, so the first wait after a failure starts from 20 s, not 10.
constexpr Duration kInitialBackoff = seconds(10);
constexpr Duration kMaxBackoff = seconds(60);
// This many failures in a row are tolerated; the next one ends the polling.
constexpr int kMaxConsecutiveFailures = 5;

class taskRunner : public TaskRunner {
 public:
  taskRunner(std::shared_ptr<AuthService> authService,
             std::shared_ptr<PreparationService> preparationService,
             std::shared_ptr<TaskService> taskRunService, std::shared_ptr<LogService> logService,
             Clock& clock, RunStages stages, std::shared_ptr<Reporter> reporter)
      : authService_(std::move(authService)),
        preparationService_(std::move(preparationService)),
        taskRunService_(std::move(taskRunService)),
        logService_(std::move(logService)),
        clock_(clock),
        stages_(std::move(stages)),
        reporter_(std::move(reporter)) {}

  Status RunTask(const ContextPtr& ctx, const RunConfig& config) override;
  Status AttachTask(const ContextPtr& ctx, const std::string& jobSetID,
                    const std::string& taskOutput) override;

  // Polling alone: no login, log capture or result fetch takes place, but the OnPolled stage is
  // still called.
  Result<TaskDetailResponse> PollTaskStatusWithBackoff(const ContextPtr& ctx,
                                                       const AuthData& authData,
                                                       const std::string& jobSetID) override {
    return poll(ctx, authData, jobSetID);
  }

 private:
  // `first` is a reply already at hand, success or failure, that takes the place of the first
  // query. Left empty, polling begins with a query of its own.
  Result<TaskDetailResponse> poll(const ContextPtr& ctx, const AuthData& auth,
                                  const std::string& jobSetID,
                                  std::optional<Result<TaskDetailResponse>> first = {});
  Status followJobSet(const ContextPtr& ctx, const AuthData& auth, const std::string& jobSetID,
                      const std::string& taskOutput,
                      std::optional<Result<TaskDetailResponse>> first = {});
  void captureLog(const ContextPtr& ctx, const AuthData& auth, const std::string& jobSetID,
                  CompletionSignal& done);

  const std::shared_ptr<AuthService> authService_;
  const std::shared_ptr<PreparationService> preparationService_;
  const std::shared_ptr<TaskService> taskRunService_;
  const std::shared_ptr<LogService> logService_;
  // Held by reference, so the clock must outlive the runner; the capture's signal uses it too.
  Clock& clock_;
  const RunStages stages_;
  const std::shared_ptr<Reporter> reporter_;
};

// The log capture thread of one run: started after submission, signalled (and joined) on
// every way out of RunTask.
class CaptureTask {
 public:
  template <class F>
  CaptureTask(Clock& clock, F&& body) : signal_(clock) {
    // Started in the constructor's body, when signal_ is already built, because the thread
    // receives a reference to it. That reference is also why the object must not be copied.
    thread_ = std::thread(std::forward<F>(body), std::ref(signal_));
  }
  ~CaptureTask() {
    // The signal has to come before the join: a capture still waiting for completion would
    // otherwise keep the join from returning.
    signal_.Complete();
    thread_.join();
  }
  CaptureTask(const CaptureTask&) = delete;
  CaptureTask& operator=(const CaptureTask&) = delete;

 private:
  CompletionSignal signal_;
  std::thread thread_;
};

// The steps run strictly in turn, and the first failure returns at once. A login or preparation
// error therefore comes back before OnSubmitting has been called, while a submission error comes
// after OnSubmitting but without OnSubmitted.
Status taskRunner::RunTask(const ContextPtr& ctx, const RunConfig& config) {
  Result<AuthData> token = authService_->GetToken(ctx);
  if (!token) return Fail(token.error());
  reporter_->Line(ReportLevel::kProgress, "获取token成功");
  const AuthData auth = *std::move(token);

  const std::string clusterID = config.Resource.ClusterID;
  reporter_->Line(ReportLevel::kProgress, "获取clusterID成功： " + clusterID);

  Result<BindResultSet> bindings = preparationService_->PrepareAll(ctx, auth, config, clusterID);
  if (!bindings) return Fail(bindings.error());

  if (stages_.OnSubmitting) stages_.OnSubmitting();
  Result<std::string> submitted =
      taskRunService_->SubmitTask(ctx, auth, config, clusterID, *bindings);
  if (!submitted) return Fail(submitted.error());
  const std::string jobSetID = *std::move(submitted);
  if (stages_.OnSubmitted) stages_.OnSubmitted(jobSetID);
  // The detached run leaves here, before the pause and before any capture thread exists.
  if (stages_.DetachAfterSubmit) return Ok();

  reporter_->Line(ReportLevel::kProgress, "任务提交成功，开始查询任务状态");
  (void)clock_.Sleep(nullptr, kSubmitPause);  // not cut short by the context

  // A context that ended during the pause is noticed by the first check in poll, before a status
  // query is sent.
  return followJobSet(ctx, auth, jobSetID, config.TaskOutput);
}

Status taskRunner::AttachTask(const ContextPtr& ctx, const std::string& jobSetID,
                              const std::string& taskOutput) {
  Result<AuthData> token = authService_->GetToken(ctx);
  if (!token) return Fail(token.error());
  reporter_->Line(ReportLevel::kProgress, "获取token成功");
  const AuthData auth = *std::move(token);

  // The first status query comes before the log capture starts: a job set id of another
  // platform, or mistyped, is not a passing failure, and waiting with back-off for minutes
  // would only hide the mistake. Any other outcome is the polling's first reply.
  if (ctx->Done()) return Fail(ctx->Err());
  Result<TaskDetailResponse> first = taskRunService_->GetTaskStatus(ctx, auth, jobSetID);
  // Just this failure is singled out. Another one, such as a passing network error, is handed on
  // in `first` and counts as failure number one of the polling.
  if (!first && FailureOf(first.error()) == ExchangeFailure::kJobSetUnknown) {
    return Fail(Error::WithPayload(
        fmt::format("job set {} is not known to the platform: {}", jobSetID, first.error().text()),
        UnknownJobSet{jobSetID}));
  }
  return followJobSet(ctx, auth, jobSetID, taskOutput, std::move(first));
}

Status taskRunner::followJobSet(const ContextPtr& ctx, const AuthData& auth,
                                const std::string& jobSetID, const std::string& taskOutput,
                                std::optional<Result<TaskDetailResponse>> first) {
  // Given completion and joined by its destructor on every way out below.
  CaptureTask capture(clock_, [this, ctx, auth, jobSetID](CompletionSignal& done) {
    captureLog(ctx, auth, jobSetID, done);
  });

  Result<TaskDetailResponse> outcome = poll(ctx, auth, jobSetID, std::move(first));
  if (!outcome) return Fail(outcome.error());

  // front() has an element here, since poll returns a reply as successful just when its sub-task
  // list is not empty and the first status is terminal.
  if (outcome->Data.SubTaskInfos.front().Status == "Completed") {
    if (stages_.OnFetchingResult) stages_.OnFetchingResult();
    // The fetch runs before `capture` is destroyed, so log capture goes on during the download and
    // is told to finish afterwards.
    return taskRunService_->GetTaskResult(ctx, auth, taskOutput, jobSetID);
  }
  const SubTaskInfo& main = outcome->Data.SubTaskInfos.front();
  // The payload holds copies of the status and remark, as `outcome` goes away with this call.
  return Fail(Error::WithPayload("远程任务执行失败:", RemoteTaskEnded{main.Status, main.Remark}));
}

// Loops until a terminal status, too many failures in a row or the end of the context; there is no
// overall time limit, so a long task is followed for as long as it runs. `auth` stays the same for
// the whole loop, which does not log in itself.
Result<TaskDetailResponse> taskRunner::poll(const ContextPtr& ctx, const AuthData& auth,
                                            const std::string& jobSetID,
                                            std::optional<Result<TaskDetailResponse>> first) {
  int failures = 0;
  Duration backoff = kInitialBackoff;
  int64_t polls = 0;
  for (;;) {
    Result<TaskDetailResponse> reply;
    if (first) {  // a reply the caller already asked for stands for the first query
      reply = std::move(*first);
      // Emptied so that the next round queries the platform instead of reading the moved-from
      // reply again.
      first.reset();
    } else {
      if (ctx->Done()) return Fail(ctx->Err());
      reply = taskRunService_->GetTaskStatus(ctx, auth, jobSetID);
    }
    if (!reply) {
      ++failures;
      // Tested after counting: failures 1 to 5 wait and retry, the 6th returns. The last error is
      // wrapped rather than flattened to text.
      if (failures > kMaxConsecutiveFailures) {
        return Fail(Error::Wrapped(fmt::format("连续查询失败{}次，最后错误: {}",
                                               kMaxConsecutiveFailures, reply.error().text()),
                                   reply.error()));
      }
      // The base waits are 20, 40, 60, 60 and 60 s. The random part, drawn from half the base, is
      // added after the cap, so a wait can go beyond 60 s; it keeps several runners from retrying
      // in step.
      backoff = mymin(backoff * 2, kMaxBackoff);
      Duration wait = backoff + Duration(RandomBelow(backoff.count() / 2));
      reporter_->Linef(ReportLevel::kWarning, "任务查询失败({}), 连续失败{}次，将在 {} 后重试\n",
                       reply.error().text(), failures, FormatDuration(wait));
      if (!clock_.Sleep(ctx, wait)) return Fail(ctx->Err());
      continue;
    }

    ++polls;
    // An empty list counts as a successful poll: it is waited out at the normal interval and
    // clears the failure count, but OnPolled is not called.
    if (reply->Data.SubTaskInfos.empty()) {
      reporter_->Line(ReportLevel::kDetail, "任务状态数据为空，继续等待...");
    } else {
      const std::string& status = reply->Data.SubTaskInfos.front().Status;
      if (stages_.OnPolled) stages_.OnPolled(status);
      if (IsCompleted(status)) {
        reporter_->Linef(ReportLevel::kProgress, "任务完成，状态: {}\n", status);
        return reply;
      }
      reporter_->Linef(ReportLevel::kDetail, "任务运行中，状态: {}，已轮询 {} 次\n", status, polls);
    }
    if (!clock_.Sleep(ctx, kPollInterval)) return Fail(ctx->Err());
    // Reached after a successful query alone, since the failure branch continues above. Failures
    // thus add up just while they follow one another: four, a success and four more do not end the
    // polling.
    failures = 0;
    backoff = kInitialBackoff;
  }
}

// Runs on the capture thread. A failed capture becomes a warning and does not change the run's
// outcome, so results can still be fetched without a log.
void taskRunner::captureLog(const ContextPtr& ctx, const AuthData& auth,
                            const std::string& jobSetID, CompletionSignal& done) {
  // A refused token is renewed by the log fetch that saw it; a failure here is final.
  Status st = logService_->RecordLogToFile(ctx, auth, jobSetID, done);
  if (!st) reporter_->Line(ReportLevel::kWarning, "获取日志失败： " + st.error().text());
  // Whatever way the capture ended, the runner must not wait for it any longer.
  done.MarkEnded();
}

}  // namespace

std::unique_ptr<TaskRunner> NewTaskRunner(std::shared_ptr<AuthService> authService,
                                          std::shared_ptr<PreparationService> preparationService,
                                          std::shared_ptr<TaskService> taskRunService,
                                          std::shared_ptr<LogService> logService, Clock& clock,
                                          RunStages stages, std::shared_ptr<Reporter> reporter) {
  return std::make_unique<taskRunner>(std::move(authService), std::move(preparationService),
                                      std::move(taskRunService), std::move(logService), clock,
                                      std::move(stages), std::move(reporter));
}

std::string RunSuccessSummary(const std::string& jobSetID, const std::string& outputDir,
                              const std::string& logCopy) {
  return fmt::format("job set {} completed: results in {}; log copy: {}", jobSetID, outputDir,
                     logCopy);
}

std::string RunFailureDetail(const std::string& jobSetID, const std::string& lastStatus,
                             const std::string& logCopy) {
  return fmt::format("job set {}: last status {}; log copy: {}", jobSetID,
                     lastStatus.empty() ? "unknown" : lastStatus, logCopy);
}

// The payload is looked up by type, so an error without it keeps its plain text. An empty remark
// leaves out the colon as well: the text then ends with the status.
std::string RunErrorText(const Error& error) {
  const RemoteTaskEnded* ended = error.find<RemoteTaskEnded>();
  if (ended == nullptr) return error.text();
  std::string text = error.text() + " " + ended->Status;
  if (!ended->Remark.empty()) text += ": " + ended->Remark;
  return text;
}

// Decides when polling stops, not whether the task succeeded; followJobSet judges that. A status
// not listed here, even an unfamiliar one, means that polling goes on.
bool IsCompleted(std::string_view status) {
  return status == "Completed" || status == "Failed" || status == "Succeed" || status == "Stopped";
}

Duration mymin(Duration a, Duration b) { return a < b ? a : b; }

}  // namespace orvalo
