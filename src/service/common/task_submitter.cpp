/*
 * Sends a job set to the platform and sorts the outcome into a result, an unchanged error or a
 * refusal named by its code. SubmitTask is the retry loop; submitOnce builds one request, posts it
 * and reports both sides of the exchange. The members are const and set at construction, and each
 * attempt keeps its request in a local variable, so concurrent calls share no changing state of
 * the submitter's own.
 */
#include "service/common/task_submitter.h"

#include <utility>

#include "platform/new_names.h"
#include "service/common/task_builder.h"

namespace orvalo {
namespace {

class taskSubmitter : public TaskSubmitter {
 public:
  taskSubmitter(PlatformChannel platform, std::string taskType, std::shared_ptr<Reporter> reporter)
      : platform_(std::move(platform)),
        taskType_(std::move(taskType)),
        reporter_(std::move(reporter)) {}

  Result<SubmittedJobSet> SubmitTask(const ContextPtr& ctx, const AuthData& authData,
                                     const RunConfig& config, const std::string& clusterID,
                                     const BindResultSet& bindResultSet) override {
    // A job name the platform says is taken: the job set is built again, with new names.
    for (int renamed = 0;; ++renamed) {
      Result<SubmittedJobSet> submitted =
          submitOnce(ctx, authData, config, clusterID, bindResultSet);
      // Success, a failure other than a taken name, and the last allowed try all leave here. The
      // counter holds repeats, not tries: were kMaxNewNames 2, the values 0, 1 and 2 would each
      // submit once, three submissions in all.
      if (submitted || renamed == kMaxNewNames ||
          FailureOf(submitted.error()) != ExchangeFailure::kNameTaken) {
        return submitted;
      }
      reporter_->Line(ReportLevel::kWarning, "任务名称已被占用，换用新名称重试");
    }
  }

  const std::string& TaskType() const override { return taskType_; }

 private:
  Result<SubmittedJobSet> submitOnce(const ContextPtr& ctx, const AuthData& authData,
                                     const RunConfig& config, const std::string& clusterID,
                                     const BindResultSet& bindResultSet) {
    SubtaskRequest request = BuildSubmitTaskRequest(ctx, authData, config, clusterID, bindResultSet,
                                                    taskType_, *reporter_);
    const std::string word = getTaskTypeName(taskType_);
    reporter_->Linef(ReportLevel::kDetail, "{}任务提交参数：{}\n", word, TextWithNames(request));

    auto replied = Call(platform_, ctx, exchange::kSubmitJobSet, request);
    if (!replied) {
      const Error& e = replied.error();
      const auto* refusal = e.find<PlatformRefusal>();
      const bool unreadable = e.find<UnreadableReply>() != nullptr;
      // An error with neither payload is returned as it came; the two cases below first report the
      // body of the reply.
      if (refusal == nullptr && !unreadable) {
        reporter_->Linef(ReportLevel::kError, "Submit {} task failed: {}\n", word, e.text());
        return Fail(e);
      }
      reporter_->Linef(ReportLevel::kDetail, "提交{}任务结果：{}\n", word, ReplyBodyOf(e));
      if (unreadable) {
        reporter_->Linef(ReportLevel::kError, "Submit {} task response unmarshal failed: {}\n",
                         word, e.text());
        return Fail(e);
      }
      reporter_->Linef(ReportLevel::kError, "Submit {} task failed: {}\n", word, refusal->Code);
      // Keeps e as the cause beneath the text that names the code, because SubmitTask still has to
      // classify this error.
      return Fail(Error::Wrapped(fmt::format("submit {} task failed: {}", word, refusal->Code), e));
    }
    reporter_->Linef(ReportLevel::kDetail, "提交{}任务结果：{}\n", word, replied->body);
    reporter_->Linef(ReportLevel::kDetail, "Submit {} task result: {}\n", word, replied->body);
    // The request is moved out only now, after the report and the exchange have read it.
    return SubmittedJobSet{replied->reply.Data.JobSetID, std::move(request)};
  }

  const PlatformChannel platform_;
  const std::string taskType_;
  const std::shared_ptr<Reporter> reporter_;
};

}  // namespace

std::shared_ptr<TaskSubmitter> NewTaskSubmitter(PlatformChannel platform, std::string taskType,
                                                std::shared_ptr<Reporter> reporter) {
  return std::make_shared<taskSubmitter>(std::move(platform), std::move(taskType),
                                         std::move(reporter));
}

}  // namespace orvalo
