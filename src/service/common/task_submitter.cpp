#include "service/common/task_submitter.h"

#include <utility>

#include "base/output.h"
#include "service/common/task_builder.h"

namespace orvalo {
namespace {

class taskSubmitter : public TaskSubmitter {
 public:
  taskSubmitter(std::shared_ptr<HTTPClient> httpClient, std::string taskType)
      : httpClient_(std::move(httpClient)), taskType_(std::move(taskType)) {}

  Result<SubmittedJobSet> SubmitTask(const ContextPtr& ctx, const AuthData& authData,
                                     const RunConfig& config, const std::string& clusterID,
                                     const BindResultSet& bindResultSet) override {
    SubtaskRequest request =
        BuildSubmitTaskRequest(ctx, authData, config, clusterID, bindResultSet, taskType_);
    httpClient_->SetHeader("Authorization", "Bearer " + authData.Token);
    const std::string word = getTaskTypeName(taskType_);
    Printf("{}任务提交参数：{}\n", word, TextWithNames(request));

    Result<std::string> body = httpClient_->PostJSON("/wuq/v2/jobs/submit", ToJson(request));
    if (!body) {
      Printf("Submit {} task failed: {}\n", word, body.error().text());
      return Fail(body.error());
    }
    Printf("提交{}任务结果：{}\n", word, *body);

    Result<SubmitTaskResponse> reply = DecodeJson<SubmitTaskResponse>(*body);
    if (!reply) {
      Printf("Submit {} task response unmarshal failed: {}\n", word, reply.error().text());
      return Fail(reply.error());
    }
    if (reply->Code != "OK") {
      Printf("Submit {} task failed: {}\n", word, reply->Code);
      return Fail(fmt::format("submit {} task failed: {}", word, reply->Code));
    }
    Printf("Submit {} task result: {}\n", word, *body);
    return SubmittedJobSet{reply->Data.JobSetID, std::move(request)};
  }

  const std::string& TaskType() const override { return taskType_; }

 private:
  const std::shared_ptr<HTTPClient> httpClient_;
  const std::string taskType_;
};

}  // namespace

std::shared_ptr<TaskSubmitter> NewTaskSubmitter(std::shared_ptr<HTTPClient> httpClient,
                                                std::string taskType) {
  return std::make_shared<taskSubmitter>(std::move(httpClient), std::move(taskType));
}

}  // namespace orvalo
