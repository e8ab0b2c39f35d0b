#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "client/http_client.h"
#include "service/common/task_builder.h"
#include "service/common/task_submitter.h"
#include "testing/local_http_server.h"

namespace orvalo {
namespace {

using orvalo::testing::HttpRequest;
using orvalo::testing::HttpResponse;
using orvalo::testing::LocalHttpServer;
using ::testing::HasSubstr;

AuthData Login() {
  AuthData a;
  a.Token = "tok-1";
  a.WuqUserInfo.Data.UserID = 7;
  return a;
}

RunConfig TrainingConfig() {
  RunConfig c;
  c.Resource.ClusterID = "c-1";
  c.Resource.Resources = std::vector<ResourcesItem>{ResourcesItem{"GPU", "A100", 8, 2}};
  c.Image = 5;
  c.RunArgs = std::map<std::string, std::string>{{"lr", "0.1"}, {"epochs", "3"}};
  c.Command = "python train.py";  // not part of the job set
  c.TaskOutput = "/out";          // not part of the job set
  return c;
}

// Replaces the job name's 8-character id (checked) by "ID".
std::string WithoutId(const std::string& body) {
  static const std::regex id("\"name\":\"remote-task[0-9A-Za-z]{8}\"");
  std::string out = std::regex_replace(body, id, "\"name\":\"remote-taskID\"");
  EXPECT_NE(out, body) << "no job name with an 8-character id in " << body;
  return out;
}

struct Submission {
  Result<SubmittedJobSet> result;
  std::vector<HttpRequest> requests;
  std::string out;
};

Submission Submit(const std::string& taskType, const RunConfig& config, const BindResultSet& b,
                  HttpResponse reply = HttpResponse::Json(
                      R"({"code":"OK","message":"","data":{"jobSetID":"js-42","message":"m"}})")) {
  LocalHttpServer server([reply](const HttpRequest&) { return reply; });
  auto submitter = NewTaskSubmitter(
      {NewPlatformAPI(server.url(), std::chrono::seconds(10)), NewFixedSession(Login())}, taskType);
  ::testing::internal::CaptureStdout();
  auto r = submitter->SubmitTask(Context::Background(), Login(), config, "c-1", b);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {std::move(r), server.requests(), out};
}

TEST(TaskSubmitter, TrainingJobSetMatchesTheWireFormat) {
  Submission s = Submit("AI", TrainingConfig(), BindResultSet{11, 22, 33, 0});
  ASSERT_TRUE(s.result.has_value()) << s.result.error().text();
  EXPECT_EQ(s.result->JobSetID, "js-42");
  ASSERT_EQ(s.requests.size(), 1u);
  const HttpRequest& req = s.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/wuq/v2/jobs/submit");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(
      WithoutId(req.body),
      R"({"userID":7,"jobSetInfo":{"jobs":[{"localJobID":"1","name":"remote-taskID",)"
      R"("description":"材料平台远程任务","type":"AI","files":{"dataset":{"type":"Binding",)"
      R"("bindingID":22},"model":{"type":"Binding","bindingID":33},"image":{"type":"Image",)"
      R"("imageID":5},"sub_model":{"type":"Binding","bindingID":0}},"jobResources":)"
      R"({"scheduleStrategy":"dataLocality","clusters":[{"clusterID":"c-1","runtime":{"envs":)"
      R"({"epochs":"3","lr":"0.1"},"params":{"epochs":"3","lr":"0.1"}},"code":{"type":"Binding",)"
      R"("bindingID":11},"resources":[{"type":"GPU","name":"A100","availableValue":8,"number":2}]}]}},)"
      R"({"localJobID":"4","type":"DataReturn","targetJob":[{"targetJobID":"1","inputParams":)"
      R"({"PackageName":"Name","ClusterID":"ClusterID","Output":"Output"}}]}]}})");
  // The returned request is the one sent.
  EXPECT_EQ(WithoutId(ToJsonText(s.result->Request)), WithoutId(req.body));

  EXPECT_THAT(s.out, HasSubstr("build train req resource is {ClusterID:c-1 Type: Name: "
                               "TotalCount:0 AvailableCount:0 Resources:[{Type:GPU Name:A100 "
                               "AvailableValue:8 Number:2}]}\n"));
  EXPECT_THAT(s.out, HasSubstr("训练任务提交参数：{UserID:7 JobSetInfo:{Jobs:[{LocalJobID:1 "
                               "Name:remote-task"));
  const std::string body =
      R"({"code":"OK","message":"","data":{"jobSetID":"js-42","message":"m"}})";
  EXPECT_THAT(s.out, HasSubstr("提交训练任务结果：" + body + "\n"));
  EXPECT_THAT(s.out, HasSubstr("Submit 训练 task result: " + body + "\n"));
}

TEST(TaskSubmitter, InferenceAndOtherTypesHaveOneJob) {
  RunConfig config;  // no run arguments, no resources
  config.Resource.ClusterID = "c-1";
  Submission inf = Submit("QTX_Inference", config, BindResultSet{11, 0, 33, 44});
  ASSERT_TRUE(inf.result.has_value());
  EXPECT_EQ(
      WithoutId(inf.requests.at(0).body),
      R"({"userID":7,"jobSetInfo":{"jobs":[{"localJobID":"1","name":"remote-taskID",)"
      R"("description":"材料平台远程任务","type":"QTX_Inference","files":{"dataset":)"
      R"({"type":"Binding","bindingID":0},"model":{"type":"Binding","bindingID":33},)"
      R"("image":{"type":"Image","imageID":0},"sub_model":{"type":"Binding","bindingID":44}},)"
      R"("jobResources":{"scheduleStrategy":"dataLocality","clusters":[{"clusterID":"c-1",)"
      R"("runtime":{"envs":null,"params":null},"code":{"type":"Binding","bindingID":11},)"
      R"("resources":null}]},"onlyCreate":true}]}})");
  EXPECT_THAT(inf.out, HasSubstr("推理任务提交参数："));

  Submission other = Submit("Batch", config, BindResultSet{});
  ASSERT_TRUE(other.result.has_value());
  Json sent = Json::parse(other.requests.at(0).body);
  ASSERT_EQ(sent["jobSetInfo"]["jobs"].size(), 1u);
  EXPECT_FALSE(sent["jobSetInfo"]["jobs"][0].contains("onlyCreate"));
  EXPECT_THAT(other.out, HasSubstr("Submit 未知 task result: "));
}

TEST(TaskSubmitter, Failures) {
  struct Case {
    std::string name;
    HttpResponse reply;
    std::string error;    // exact error text
    std::string printed;  // a printed line
  };
  const std::vector<Case> cases = {
      {"refused status", HttpResponse::Json("{}", 500, "Internal Server Error"),
       "500 Internal Server Error", "Submit 训练 task failed: 500 Internal Server Error\n"},
      {"not JSON", HttpResponse::Json("<html>"), "",
       "Submit 训练 task response unmarshal failed: "},
      {"wrong type", HttpResponse::Json(R"({"code":200})"), "",
       "Submit 训练 task response unmarshal failed: "},
      {"code not OK", HttpResponse::Json(R"({"code":"ok","message":"nope"})"),
       "submit 训练 task failed: ok", "Submit 训练 task failed: ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Submission s = Submit("AI", TrainingConfig(), BindResultSet{1, 2, 0, 0}, c.reply);
    ASSERT_FALSE(s.result.has_value());
    if (!c.error.empty()) EXPECT_EQ(s.result.error().text(), c.error);
    EXPECT_THAT(s.out, HasSubstr(c.printed));
    if (c.name == "refused status") {
      ASSERT_NE(s.result.error().find<HTTPError>(), nullptr);
      EXPECT_EQ(s.result.error().find<HTTPError>()->StatusCode, 500);
    }
  }
}

TEST(TaskSubmitter, EmptyJobSetIdIsStillASuccess) {
  Submission s = Submit("AI", TrainingConfig(), BindResultSet{},
                        HttpResponse::Json(R"({"code":"OK","data":{"jobSetID":""}})"));
  ASSERT_TRUE(s.result.has_value());
  EXPECT_EQ(s.result->JobSetID, "");
}

TEST(TaskTypeName, DisplayWords) {
  EXPECT_EQ(getTaskTypeName("AI"), "训练");
  EXPECT_EQ(getTaskTypeName("QTX_Inference"), "推理");
  EXPECT_EQ(getTaskTypeName("ai"), "未知");
}

}  // namespace
}  // namespace orvalo
