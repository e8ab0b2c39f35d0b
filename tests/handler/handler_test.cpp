#include "handler/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "client/http_client.h"
#include "testing/fake_services.h"
#include "testing/output_capture.h"
#include "testing/process_settings.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using fakes::FakeAuth;
using fakes::FakeInference;
using fakes::FakePreparation;

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = std::make_shared<FakeAuth>();
    prep = std::make_shared<FakePreparation>();
    inf = std::make_shared<FakeInference>();
    handler = NewHandler(auth, prep, inf);
  }

  // Runs `f` and returns what it printed on standard output.
  template <class F>
  std::string Printed(F&& f) {
    testing::OutputCapture captured(testing::OutputCapture::kStdout);
    f();
    return captured.Take();
  }

  std::shared_ptr<FakeAuth> auth;
  std::shared_ptr<FakePreparation> prep;
  std::shared_ptr<FakeInference> inf;
  std::shared_ptr<Handler> handler;
  ContextPtr ctx = Context::Background();
};

using Method = HTTPReply (Handler::*)(const ContextPtr&, std::string_view);

struct Route {
  const char* name;
  Method method;
};

const Route kRoutes[] = {
    {"UploadModel", &Handler::UploadModel},
    {"UploadCode", &Handler::UploadCode},
    {"SubmitInferenceTask", &Handler::SubmitInferenceTask},
    {"QueryStatus", &Handler::QueryStatus},
    {"StopInferenceTask", &Handler::StopInferenceTask},
    {"SubmitInferenceTaskAsync", &Handler::SubmitInferenceTaskAsync},
    {"GetInferenceTaskAsync", &Handler::GetInferenceTaskAsync},
};

TEST_F(HandlerTest, HealthCheckAnswersUp) {
  HTTPReply r = handler->HealthCheck();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"code":200,"message":"success","data":{"status":"UP"}})");
}

TEST_F(HandlerTest, BadBodiesGetCode400WithHttp200AndPrintNothing) {
  struct Case {
    Method method;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&Handler::QueryStatus, R"({"localJobID":"1"})",
       "请求参数错误: Key: 'InferenceTaskStatusRequest.JobSetID' Error:Field validation for "
       "'JobSetID' failed on the 'required' tag"},
      {&Handler::StopInferenceTask, R"({"jobSetID":"js"})",
       "请求参数错误: Key: 'StopInferenceTaskRequest.LocalJobID' Error:Field validation for "
       "'LocalJobID' failed on the 'required' tag"},
      {&Handler::GetInferenceTaskAsync, R"({"task_id":""})",
       "请求参数错误: Key: 'InferenceAsyncTaskStatusRequest.TaskID' Error:Field validation for "
       "'TaskID' failed on the 'required' tag"},
      {&Handler::QueryStatus, R"({"localJobID":1,"jobSetID":"js"})",
       "请求参数错误: json: cannot unmarshal number into field "
       "InferenceTaskStatusRequest.localJobID of type string"},
      {&Handler::SubmitInferenceTask, R"({"resource":{"createTime":"2024-01-02 03:04:05"}})",
       "请求参数错误: parsing time \"2024-01-02 03:04:05\" as RFC 3339 failed for field "
       "InferenceSubmitTaskRequest.resource.createTime"},
      {&Handler::UploadModel, R"({"id":1.5})",
       "请求参数错误: json: cannot unmarshal number 1.5 into field DataResourceConfig.id of type "
       "int32"},
      {&Handler::UploadCode, "[]",
       "请求参数错误: json: cannot unmarshal array into field UploadCodeRequest of type "
       "UploadCodeRequest"},
      // A control character in a model's directory, whatever the rules.
      {&Handler::UploadModel, R"({"path":"m\u0000/v1"})",
       "请求参数错误: path: the name holds a control character (U+0000)"},
      {&Handler::SubmitInferenceTask, R"({"model":{"mount_path":"/d/\u001b[1m"}})",
       "请求参数错误: model.mount_path: the name holds a control character (U+001B)"},
      {&Handler::SubmitInferenceTaskAsync,
       R"({"model":{"path":"m"},"sub_model":{"path":"s\u0085"}})",
       "请求参数错误: sub_model.path: the name holds a control character (U+0085)"},
      {&Handler::UploadModel, "{\"mount_path\":\"/d\x7f\"}",
       "请求参数错误: mount_path: the name holds a control character (U+007F)"},
      {&Handler::GetInferenceTaskAsync,
       R"({"task_id":"x","x":)" + std::string(600, '[') + std::string(600, ']') + "}",
       "请求参数错误: json: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HTTPReply r;
    std::string out = Printed([&] { r = ((*handler).*c.method)(ctx, c.body); });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ToJsonText(Response{400, c.message, nullptr}));
    EXPECT_EQ(out, "");
  }
  EXPECT_TRUE(auth->Calls().empty());
}

TEST_F(HandlerTest, EmptyAndOversizedBodiesAreRefusedOnEveryRoute) {
  std::string huge = R"({"task_id":")" + std::string(kMaxRequestBody, 'x') + R"("})";
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    for (std::string_view empty : {"", "  \r\n"}) {
      HTTPReply r = ((*handler).*route.method)(ctx, empty);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, R"({"code":400,"message":"请求参数错误: EOF","data":null})");
    }
    HTTPReply r = ((*handler).*route.method)(ctx, huge);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              ToJsonText(Response{400,
                                  "请求参数错误: http: request body too large (" +
                                      std::to_string(huge.size()) + " bytes, limit 8388608 bytes)",
                                  nullptr}));
  }
}

// Bodies whose decoded form would be many times their size are refused on every route,
// naming where; so is a body whose client has gone (its context ended).
TEST_F(HandlerTest, BodiesOverTheDecodingLimitsAreRefusedOnEveryRoute) {
  std::string objects = R"({"task_id":"x","x":[{})";
  for (int i = 0; i < 200000; i++) objects += ",{}";
  objects += "]}";
  auto [gone, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::string numbers = R"({"task_id":"x","n":[1)";
  for (int i = 0; i < 20000; i++) numbers += ",1";
  numbers += "]}";
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    HTTPReply r = ((*handler).*route.method)(ctx, objects);
    EXPECT_TRUE(r.body.starts_with(R"({"code":400,"message":"请求参数错误: json: the value at x[)"))
        << r.body;
    r = ((*handler).*route.method)(gone, numbers);
    EXPECT_EQ(r.body, R"({"code":400,"message":"请求参数错误: context canceled","data":null})");
  }
  EXPECT_TRUE(auth->Calls().empty());
}

TEST_F(HandlerTest, LoginFailureIsCode500AndNoServiceRuns) {
  auth->token = [] { return Result<AuthData>(std::unexpected(Error("login refused"))); };
  const std::string body = R"({"localJobID":"1","jobSetID":"js"})";
  for (const Route& route : kRoutes) {
    if (std::string(route.name) == "GetInferenceTaskAsync") continue;
    SCOPED_TRACE(route.name);
    HTTPReply r;
    std::string out = Printed([&] { r = ((*handler).*route.method)(ctx, body); });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"code":500,"message":"获取认证信息失败: login refused","data":null})");
    // Only the request line is printed.
    EXPECT_EQ(out.find("返回"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("[") + route.name + "] 请求参数: "), std::string::npos) << out;
  }
  EXPECT_TRUE(prep->Calls().empty());
  EXPECT_TRUE(inf->Calls().empty());
}

TEST_F(HandlerTest, AsyncQueryNeedsNoLogin) {
  auth->token = [] { return Result<AuthData>(std::unexpected(Error("login is down"))); };
  inf->getAsync = [](const std::string& id) {
    InferenceAsyncTaskStatusResponse r;
    r.Code = 404;
    r.Msg = "task_id not found";
    r.Data.TaskID = id;
    return Result<InferenceAsyncTaskStatusResponse>(r);
  };
  HTTPReply r = handler->GetInferenceTaskAsync(ctx, R"({"task_id":"inf_9_9"})");
  EXPECT_EQ(r.body,
            R"({"code":404,"msg":"task_id not found","data":{"task_id":"inf_9_9","status":""}})");
  EXPECT_TRUE(auth->Calls().empty());
}

TEST_F(HandlerTest, ClusterComesFromTheRequestOrTheDefaultCluster) {
  inf->submitAsync = [](const InferenceSubmitTaskRequest&, const std::string& c) {
    return Result<std::string>("inf_1_" + c);
  };
  HTTPReply given = handler->SubmitInferenceTaskAsync(ctx, R"({"resource":{"clusterId":"c-9"}})");
  EXPECT_EQ(given.body, R"({"code":200,"msg":"","data":{"task_id":"inf_1_c-9"}})");
  EXPECT_EQ(auth->Calls(), (std::vector<std::string>{"GetToken"}));

  HTTPReply dflt = handler->SubmitInferenceTaskAsync(ctx, R"({"resource":{"clusterId":""}})");
  EXPECT_EQ(dflt.body, R"({"code":200,"msg":"","data":{"task_id":"inf_1_cluster-of-default"}})");

  auth->cluster = [](const std::string&) {
    return Result<std::string>(std::unexpected(Error("未找到名为 default 的集群")));
  };
  std::string out;
  HTTPReply missing;
  out = Printed([&] { missing = handler->SubmitInferenceTask(ctx, R"({"command":"run.py"})"); });
  EXPECT_EQ(missing.body,
            R"({"code":500,"message":"获取集群ID失败: 未找到名为 default 的集群","data":null})");
  EXPECT_EQ(out.find("返回"), std::string::npos);
  // The model upload always asks for the default cluster, though its body has no cluster.
  HTTPReply model = handler->UploadModel(ctx, R"({"name":"m"})");
  EXPECT_EQ(model.body,
            R"({"code":500,"message":"获取集群ID失败: 未找到名为 default 的集群","data":null})");
}

TEST_F(HandlerTest, UploadsAnswerWithBindingIdsInTheEnvelope) {
  std::string out;
  HTTPReply model;
  out = Printed([&] { model = handler->UploadModel(ctx, R"({"name":"m","mount_path":"/d"})"); });
  EXPECT_EQ(model.body, R"({"code":200,"message":"success","data":{"modelID":601}})");
  EXPECT_NE(out.find("[UploadModel] 请求参数: {Id:0 Name:m "), std::string::npos) << out;
  EXPECT_NE(out.find("[UploadModel] 返回结果: {Code:200 Message:success Data:{\"modelID\":601}}"),
            std::string::npos)
      << out;
  EXPECT_EQ(prep->Calls(), (std::vector<std::string>{"PrepareModel:/d@cluster-of-default"}));

  HTTPReply code = handler->UploadCode(ctx, R"({"run_config":{"command":"train.py"}})");
  EXPECT_EQ(code.body, R"({"code":200,"message":"success","data":{"codeID":501}})");

  prep->code = [](const RunConfig&, const std::string&) {
    return Result<int64_t>(std::unexpected(Error("git clone failed")));
  };
  HTTPReply failed;
  out = Printed([&] { failed = handler->UploadCode(ctx, R"({"run_config":{}})"); });
  EXPECT_EQ(failed.body, R"({"code":500,"message":"准备代码失败: git clone failed","data":null})");
  EXPECT_NE(out.find("[UploadCode] 返回错误: {Code:500 Message:准备代码失败: git clone failed "
                     "Data:null}"),
            std::string::npos)
      << out;
}

TEST_F(HandlerTest, ServiceRepliesAreSentAsTheyAre) {
  inf->status = [](const std::string&, const std::string&) {
    InferenceTaskStatusResponse r;
    r.Code = 200;
    r.Data = {"Running", "http://infer/x"};
    return Result<InferenceTaskStatusResponse>(r);
  };
  inf->stop = [](const std::string&, const std::string&) {
    StopInferenceTaskResponse r;
    r.Code = 200;
    return Result<StopInferenceTaskResponse>(r);
  };
  inf->submit = [](const ContextPtr&, InferenceSubmitTaskRequest&, const std::string&) {
    InferenceSubmitTaskResponse r;
    r.Code = 200;
    r.Data.TaskInfo.UserID = 42;
    r.Data.ResultInfo = {"1", "js-7"};
    return Result<InferenceSubmitTaskResponse>(r);
  };
  const std::string ids = R"({"localJobID":"1","jobSetID":"js-7"})";
  EXPECT_EQ(handler->QueryStatus(ctx, ids).body,
            R"({"code":200,"msg":"","data":{"status":"Running","url":"http://infer/x"}})");
  EXPECT_EQ(handler->StopInferenceTask(ctx, ids).body, R"({"code":200,"message":""})");
  EXPECT_EQ(handler->SubmitInferenceTask(ctx, R"({"resource":{"clusterId":"c1"}})").body,
            R"({"code":200,"msg":"","data":{"taskInfo":{"userID":42,"jobSetInfo":{"jobs":null}},)"
            R"("resultInfo":{"localJobID":"1","jobSetID":"js-7"}}})");
  EXPECT_EQ(inf->Calls(),
            (std::vector<std::string>{"GetTaskStatus:tok-123:1:js-7", "StopTask:tok-123:1:js-7",
                                      "SubmitInferenceTask:tok-123:c1"}));
}

TEST_F(HandlerTest, ServiceFailuresCarryTheHandlersPrefix) {
  auto fail = [](const char* text) { return std::unexpected(Error(text)); };
  inf->status = [&](auto&, auto&) { return Result<InferenceTaskStatusResponse>(fail("s")); };
  inf->stop = [&](auto&, auto&) { return Result<StopInferenceTaskResponse>(fail("t")); };
  inf->submit = [&](auto&, auto&, auto&) { return Result<InferenceSubmitTaskResponse>(fail("u")); };
  inf->submitAsync = [&](auto&, auto&) { return Result<std::string>(fail("v")); };
  inf->getAsync = [&](auto&) { return Result<InferenceAsyncTaskStatusResponse>(fail("w")); };
  prep->model = [&](auto&, auto&) { return Result<int64_t>(fail("x")); };
  const std::string ids = R"({"localJobID":"1","jobSetID":"2","task_id":"3"})";
  struct Case {
    Method method;
    const char* message;
  };
  const Case cases[] = {
      {&Handler::QueryStatus, "查询任务状态失败: s"},
      {&Handler::StopInferenceTask, "停止任务失败: t"},
      {&Handler::SubmitInferenceTask, "提交推理任务失败: u"},
      {&Handler::SubmitInferenceTaskAsync, "异步提交推理任务失败: v"},
      {&Handler::GetInferenceTaskAsync, "查询异步任务失败: w"},
      {&Handler::UploadModel, "准备模型失败: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    HTTPReply r = ((*handler).*c.method)(ctx, ids);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ToJsonText(Response{500, c.message, nullptr}));
  }
}

TEST_F(HandlerTest, RequestLineMasksCodeSecretsAndReadsKeysLeniently) {
  InferenceSubmitTaskRequest seen;
  inf->submit = [&](const ContextPtr&, InferenceSubmitTaskRequest& r, const std::string&) {
    seen = r;
    return Result<InferenceSubmitTaskResponse>(InferenceSubmitTaskResponse{});
  };
  const std::string body = R"({
    "code_config": {"git_url": "https://bob:tok3n@git.example/r.git", "git_password": "pw-1",
                    "ssh_key": "-----BEGIN KEY-----", "git_branch": "main"},
    "resource": {"clusterId": "c1", "baseResourceSpecs": [{"type": "GPU", "availableValue": 2}]},
    "unknown": true
  })";
  std::string out = Printed([&] { (void)handler->SubmitInferenceTask(ctx, body); });
  EXPECT_EQ(out.find("pw-1"), std::string::npos) << out;
  EXPECT_EQ(out.find("BEGIN KEY"), std::string::npos) << out;
  EXPECT_EQ(out.find("tok3n"), std::string::npos) << out;
  EXPECT_NE(out.find("GitPassword:******"), std::string::npos) << out;
  // The service still gets the real values; the lower-case key found BaseResourceSpecs.
  EXPECT_EQ(seen.CodeConfig_.GitPassword, "pw-1");
  ASSERT_EQ(seen.Resource.BaseResourceSpecs.size(), 1u);
  EXPECT_EQ(seen.Resource.BaseResourceSpecs[0].AvailableValue, 2);
  EXPECT_FALSE(seen.SubModel.has_value());
}

TEST_F(HandlerTest, EnforcedRulesRefuseCallerPathsBeforeAnyServiceRuns) {
  testing::ScratchDir dir;
  const std::string base = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(base + "/models/m/v1");
  handler = NewHandler(auth, prep, inf,
                       CallerRules{.enforced = true, .hostPath = base, .subPath = "models"});
  int logins = 0;
  auth->token = [&] {
    logins++;
    return Result<AuthData>(fakes::TestToken());
  };
  int submissions = 0;
  std::string submittedModel;
  inf->submit = [&](const ContextPtr&, InferenceSubmitTaskRequest& r, const std::string&) {
    submissions++;
    submittedModel = r.Model.MountPath;
    InferenceSubmitTaskResponse resp;
    resp.Code = 200;
    return Result<InferenceSubmitTaskResponse>(resp);
  };
  const std::string outside =
      ": the directory lies outside the model directory " + base + "/models";
  struct Case {
    Method method;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {&Handler::UploadModel, R"({"mount_path":"/etc"})", "mount_path" + outside},
      {&Handler::SubmitInferenceTask, R"({"model":{"mount_path":"/etc"}})",
       "model.mount_path" + outside},
      {&Handler::SubmitInferenceTaskAsync,
       R"({"model":{"path":"m/v1"},"sub_model":{"mount_path":"/"}})",
       "sub_model.mount_path" + outside},
      {&Handler::UploadModel, "null",
       "path: no model directory is named (path and mount_path are both empty)"},
      {&Handler::UploadModel, R"({"path":"."})",
       "path: the directory is the model directory " + base +
           "/models itself, not a model "
           "directory below it"},
      {&Handler::SubmitInferenceTask, R"({})",
       "model.path: no model directory is named (path and mount_path are both empty)"},
      {&Handler::SubmitInferenceTaskAsync,
       R"({"model":{"path":"m/v1"},"sub_model":{"mount_path":")" + base + R"(/models/"}})",
       "sub_model.mount_path: the directory is the model directory " + base +
           "/models itself, not a model directory below it"},
      {&Handler::SubmitInferenceTask, R"({"code_config":{"git_url":"file:///srv/r"}})",
       "code_config.git_url: the transport \"file\" is not accepted; only https, http, ssh and "
       "git repository addresses (or user@host:path) are accepted"},
      {&Handler::UploadCode, R"({"run_config":{"code_config":{"git_url":"/srv/r"}}})",
       "run_config.code_config.git_url: a local path is not accepted; only https, http, ssh and "
       "git repository addresses (or user@host:path) are accepted"},
      {&Handler::SubmitInferenceTask,
       R"({"code_config":{"git_url":"https://h/r.git","git_branch":"main\r\nX-Injected: 1"}})",
       "code_config.git_branch: not a valid git branch name (it holds a control character)"},
      {&Handler::SubmitInferenceTaskAsync,
       R"({"model":{"path":"m/v1"},"code_config":{"git_url":"https://h/r.git","git_branch":"a..b"}})",
       "code_config.git_branch: not a valid git branch name (it holds \"..\")"},
      {&Handler::UploadCode,
       R"({"run_config":{"code_config":{"git_url":"https://h/r.git","git_branch":"-x"}}})",
       "run_config.code_config.git_branch: not a valid git branch name (it starts with '-')"},
      // An ssh address is cloned with the caller's own key only.
      {&Handler::SubmitInferenceTask,
       R"({"model":{"path":"m/v1"},"code_config":{"git_url":"ssh://git@h/r.git"}})",
       "code_config.ssh_key: an ssh repository address needs the caller's private key; the "
       "server never uses a key of its own"},
      {&Handler::SubmitInferenceTaskAsync,
       R"({"model":{"path":"m/v1"},"code_config":{"git_url":"git@h:r.git","ssh_key":" \n\t"}})",
       "code_config.ssh_key: an ssh repository address needs the caller's private key; the "
       "server never uses a key of its own"},
      {&Handler::UploadCode, R"({"run_config":{"code_config":{"git_url":"git+ssh://h/r"}}})",
       "run_config.code_config.ssh_key: an ssh repository address needs the caller's private "
       "key; the server never uses a key of its own"},
  };
  for (const Case& c : cases) {
    HTTPReply reply;
    std::string out = Printed([&] { reply = ((*handler).*c.method)(ctx, c.body); });
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, ToJsonText(ErrorResponse(400, "请求参数错误: " + c.message)));
    EXPECT_EQ(out, "") << c.body;
  }
  EXPECT_TRUE(prep->Calls().empty());
  EXPECT_EQ(logins, 0);
  EXPECT_EQ(submissions, 0);

  // An accepted model is handed on in its checked form.
  HTTPReply ok = handler->SubmitInferenceTask(
      ctx, R"({"model":{"mount_path":")" + base + R"(/models/m/./v1/"}})");
  EXPECT_EQ(submissions, 1) << ok.body;
  EXPECT_EQ(submittedModel, base + "/models/m/v1");
}

TEST_F(HandlerTest, UploadCodeClonesIntoAFreshDirectoryItRemovesAfterwards) {
  testing::ScratchDir tmp;
  testing::ScratchDir callers;
  std::vector<std::string> dirs;
  prep->code = [&](const RunConfig& cfg, const std::string&) {
    dirs.push_back(cfg.CodeConfig_.MountPath);
    EXPECT_TRUE(std::filesystem::is_directory(cfg.CodeConfig_.MountPath));
    return dirs.size() == 1 ? Result<int64_t>(501) : Result<int64_t>(std::unexpected(Error("x")));
  };
  std::optional<testing::ScopedTempRoot> tempRoot(std::in_place, tmp.path());
  const std::string body =
      R"({"run_config":{"code_config":{"mount_path":")" + callers.Join("planted") + R"("}}})";
  HTTPReply first, second;
  std::string out = Printed([&] { first = handler->UploadCode(ctx, body); });
  second = handler->UploadCode(ctx, body);
  tempRoot.reset();
  EXPECT_EQ(first.body, R"({"code":200,"message":"success","data":{"codeID":501}})");
  EXPECT_EQ(second.body, R"({"code":500,"message":"准备代码失败: x","data":null})");
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_NE(dirs[0], dirs[1]);
  for (const auto& d : dirs) {
    EXPECT_EQ(std::filesystem::path(d).parent_path().string(), tmp.path());
    EXPECT_FALSE(std::filesystem::exists(d)) << d;  // on success and on failure
  }
  EXPECT_FALSE(std::filesystem::exists(callers.Join("planted")));
  EXPECT_NE(out.find("run_config.code_config.mount_path from the caller is ignored (" +
                     callers.Join("planted") + ")"),
            std::string::npos)
      << out;
}

TEST(Response, BuildersAndFaultReply) {
  EXPECT_EQ(ToJsonText(SuccessResponse(Json::array())),
            R"({"code":200,"message":"success","data":[]})");
  EXPECT_EQ(ToJsonText(ErrorResponse(400, "bad")), R"({"code":400,"message":"bad","data":null})");
  EXPECT_EQ(ToJsonText(InternalServerErrorResponse("x")),
            R"({"code":500,"message":"x","data":null})");
  HTTPReply fault = FaultReply();
  EXPECT_EQ(fault.status, 500);
  EXPECT_EQ(fault.body, R"({"code":500,"data":null,"message":"服务器内部错误，请稍后重试"})");
}

}  // namespace
}  // namespace orvalo

namespace orvalo {
namespace {

using fakes::TestToken;

Error Refused() {
  return Error::WithPayload("401 Unauthorized", HTTPError{401, "401 Unauthorized"});
}

// A refused token is renewed by the platform exchange that saw it (platform_session.h); the
// handler never repeats a whole operation, so a failure that reaches it is the answer.
TEST_F(HandlerTest, AFailedOperationIsTheAnswerAndIsNeverRepeated) {
  const std::vector<std::pair<std::string, Error>> failures = {
      {"refused token", Error::Wrapped("绑定模型失败: 401 Unauthorized", Refused())},
      {"server error", Error::WithPayload("500 Internal Server Error",
                                          HTTPError{500, "500 Internal Server Error"})},
  };
  for (const auto& [name, failure] : failures) {
    int modelCalls = 0;
    prep->model = [&](const DataResourceConfig&, const std::string&) -> Result<int64_t> {
      ++modelCalls;
      return std::unexpected(failure);
    };
    int stopCalls = 0;
    inf->stop = [&](const std::string&, const std::string&) -> Result<StopInferenceTaskResponse> {
      ++stopCalls;
      return std::unexpected(failure);
    };
    HTTPReply upload;
    Printed([&] { upload = handler->UploadModel(ctx, R"({"mount_path":"/m"})"); });
    EXPECT_EQ(modelCalls, 1) << name;
    EXPECT_EQ(upload.body,
              R"({"code":500,"message":"准备模型失败: )" + failure.text() + R"(","data":null})")
        << name;
    Printed([&] { handler->StopInferenceTask(ctx, R"({"localJobID":"1","jobSetID":"j"})"); });
    EXPECT_EQ(stopCalls, 1) << name;
    for (const std::string& call : auth->Calls()) EXPECT_NE(call, "InvalidateToken") << name;
  }
}

// Idempotency-Keys of /submitTask kept in this process's memory (no database): each step
// sends a key and a body, and says what comes back and whether the submission ran again.
TEST_F(HandlerTest, SubmitTaskKeysInMemoryReplayRefuseAndLetGoAfterAFailedLogin) {
  int submitted = 0;
  inf->submit = [&](const ContextPtr&, InferenceSubmitTaskRequest&, const std::string&) {
    InferenceSubmitTaskResponse r;
    r.Code = 200;
    r.Data.ResultInfo = {"1", "js-" + std::to_string(++submitted)};
    return Result<InferenceSubmitTaskResponse>(r);
  };
  const std::string bodyA = R"({"command":"a.py","resource":{"clusterId":"c1"}})";
  const std::string bodyB = R"({"command":"b.py","resource":{"clusterId":"c1"}})";
  const std::string refusedLogin =
      R"({"code":500,"message":"获取认证信息失败: login refused","data":null})";
  struct Step {
    const char* name;
    std::string key;
    std::string body;
    bool loginFails;
    int status;
    std::string replyHas;  // a part of the reply's body
    bool replayed;
    int submittedAfter;
  };
  const std::vector<Step> steps = {
      {"a new key runs", "k1", bodyA, false, 200, R"("jobSetID":"js-1")", false, 1},
      {"the same body replays", "k1", bodyA, false, 200, R"("jobSetID":"js-1")", true, 1},
      {"another body is refused", "k1", bodyB, false, 422, "different request body", false, 1},
      {"a failed login", "k2", bodyA, true, 200, refusedLogin, false, 1},
      {"after a failed login the key runs", "k2", bodyA, false, 200, R"("jobSetID":"js-2")", false,
       2},
      {"and then replays", "k2", bodyA, false, 200, R"("jobSetID":"js-2")", true, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auth->token = [&] {
      return s.loginFails ? Result<AuthData>(std::unexpected(Error("login refused")))
                          : Result<AuthData>(fakes::TestToken());
    };
    HTTPReply r;
    Printed([&] { r = handler->SubmitInferenceTask(ctx, s.body, s.key); });
    EXPECT_EQ(r.status, s.status) << r.body;
    EXPECT_NE(r.body.find(s.replyHas), std::string::npos) << r.body;
    const bool replayed =
        std::ranges::find(r.headers, std::pair<std::string, std::string>(
                                         "Idempotent-Replayed", "true")) != r.headers.end();
    EXPECT_EQ(replayed, s.replayed) << r.body;
    EXPECT_EQ(submitted, s.submittedAfter);
  }
  auth->token = [] { return Result<AuthData>(fakes::TestToken()); };

  // A submission still running holds its key: the same key answers 409 until it ends, then
  // replays its reply.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  inf->submit = [&](const ContextPtr&, InferenceSubmitTaskRequest&, const std::string&) {
    entered.set_value();
    released.wait();
    InferenceSubmitTaskResponse r;
    r.Code = 200;
    r.Data.ResultInfo = {"1", "js-held"};
    return Result<InferenceSubmitTaskResponse>(r);
  };
  HTTPReply first;
  std::thread running([&] { first = handler->SubmitInferenceTask(ctx, bodyA, std::string("k3")); });
  entered.get_future().wait();
  HTTPReply during;
  Printed([&] { during = handler->SubmitInferenceTask(ctx, bodyA, std::string("k3")); });
  release.set_value();
  running.join();
  EXPECT_EQ(during.status, 409) << during.body;
  EXPECT_NE(during.body.find("still in progress"), std::string::npos) << during.body;
  EXPECT_NE(first.body.find(R"("jobSetID":"js-held")"), std::string::npos) << first.body;
  HTTPReply after;
  Printed([&] { after = handler->SubmitInferenceTask(ctx, bodyA, std::string("k3")); });
  EXPECT_EQ(after.body, first.body);
}

}  // namespace
}  // namespace orvalo
