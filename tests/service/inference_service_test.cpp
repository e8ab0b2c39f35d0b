#include "service/inference/inference_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "testing/fake_services.h"
#include "testing/local_http_server.h"
#include "testing/process_settings.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LocalHttpServer;

// Records the run configuration and bound ids it is given; answers with a fixed job set.
class RecordingSubmitter : public TaskSubmitter {
 public:
  Result<SubmittedJobSet> SubmitTask(const ContextPtr&, const AuthData&, const RunConfig& config,
                                     const std::string& clusterID,
                                     const BindResultSet& bound) override {
    this->config = config;
    this->clusterID = clusterID;
    this->bound = bound;
    if (!error.empty()) return Fail(error);
    SubmittedJobSet s;
    s.JobSetID = "js-1";
    s.Request.UserID = 42;
    return s;
  }
  const std::string& TaskType() const override { return type_; }

  RunConfig config;
  std::string clusterID;
  BindResultSet bound;
  std::string error;

 private:
  std::string type_ = "QTX_Inference";
};

class InferenceServiceTest : public ::testing::Test {
 public:
  void Build(const std::string& baseURL = "http://127.0.0.1:1", Duration timeout = 10s) {
    prep = std::make_shared<fakes::FakePreparation>();
    submitter = std::make_shared<RecordingSubmitter>();
    InferenceDeps deps;
    deps.authService = std::make_shared<fakes::FakeAuth>();
    deps.preparationService = prep;
    deps.taskSubmitter = submitter;
    deps.platform = {NewPlatformAPI(baseURL, timeout), NewFixedSession(fakes::TestToken())};
    deps.apiCfg.HostPath = "/data";
    deps.apiCfg.SubPath = "models";
    deps.makeTempDir = [this]() -> Result<std::string> {
      if (!tempDirError.empty()) return Fail(tempDirError);
      return std::string("/tmp/code-777");
    };
    removed.clear();
    deps.removeTempDir = [this](const std::string& dir) { removed.push_back(dir); };
    service = NewInferenceServiceWith(std::move(deps));
  }

  InferenceSubmitTaskRequest Request() {
    InferenceSubmitTaskRequest r;
    r.Model.Path = "m/v1";
    r.Image.ImageID = 9;
    r.Command = "serve.py";
    r.CodeConfig_.GitUrl = "https://git.example/r.git";
    r.CodeConfig_.GitBranch = "dev";
    r.CodeConfig_.GitPassword = "pw";
    r.CodeConfig_.ID = 5;
    r.Resource.Type = "CPU";
    r.Resource.Name = "offer";
    r.Resource.AvailableCount = 4;
    r.Resource.ClusterID = "c-offer";
    BaseResourceSpec gpu;
    gpu.Type = "GPU";
    gpu.Name = "A100";
    gpu.AvailableValue = 2;
    BaseResourceSpec mem;
    mem.Type = "MEMORY";
    mem.Name = "RAM";
    mem.AvailableValue = 64;
    r.Resource.BaseResourceSpecs = {gpu, mem};
    return r;
  }

  std::shared_ptr<fakes::FakePreparation> prep;
  std::shared_ptr<RecordingSubmitter> submitter;
  std::shared_ptr<InferenceService> service;
  std::string tempDirError;
  std::vector<std::string> removed;  // code directories removed, in order
  AuthData auth = fakes::TestToken();
  ContextPtr ctx = Context::Background();
};

TEST_F(InferenceServiceTest, SubmissionPreparesAndSubmitsOneInferenceJob) {
  Build();
  InferenceSubmitTaskRequest req = Request();
  ::testing::internal::CaptureStdout();
  auto resp = service->SubmitInferenceTask(ctx, auth, req, "c-1");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(out,
            "mkdir temp dir: /tmp/code-777\n开始准备代码\n代码准备成功，ID: 501\n开始准备模型\n"
            "模型准备成功，ID: 601\n");
  EXPECT_EQ(req.CodeConfig_.MountPath, "/tmp/code-777");  // the caller's record changes
  EXPECT_EQ(removed, std::vector<std::string>{"/tmp/code-777"});  // once the code is uploaded

  // Only url, branch and directory of the code record; the offer's lines, its own last.
  const RunConfig& cfg = submitter->config;
  EXPECT_EQ(ToJsonText(cfg.CodeConfig_),
            ToJsonText(CodeConfig{.GitUrl = "https://git.example/r.git",
                                  .GitBranch = "dev",
                                  .MountPath = "/tmp/code-777"}));
  EXPECT_EQ(ToJsonText(cfg.Resource),
            R"({"clusterID":"c-offer","type":"","name":"","totalCount":0,"availableCount":0,)"
            R"("resources":[{"type":"GPU","name":"A100","availableValue":0,"number":2},)"
            R"({"type":"MEMORY","name":"RAM","availableValue":0,"number":64},)"
            R"({"type":"CPU","name":"offer","availableValue":0,"number":4}]})");
  EXPECT_EQ(cfg.Image, 9);
  EXPECT_EQ(cfg.Command, "serve.py");
  EXPECT_EQ(submitter->clusterID, "c-1");
  EXPECT_EQ(ToJsonText(submitter->bound), ToJsonText(BindResultSet{501, 0, 601, 0}));
  EXPECT_EQ(prep->Calls(),
            (std::vector<std::string>{"PrepareCode:c-1", "PrepareModel:/data/models/m/v1@c-1"}));
  EXPECT_EQ(ToJsonText(*resp),
            R"({"code":200,"msg":"","data":{"taskInfo":{"userID":42,"jobSetInfo":{"jobs":null}},)"
            R"("resultInfo":{"localJobID":"1","jobSetID":"js-1"}}})");
}

TEST_F(InferenceServiceTest, IncrementalModelAndGivenDirectories) {
  Build();
  InferenceSubmitTaskRequest req = Request();
  req.CodeConfig_.MountPath = "/work/code";
  req.Model.MountPath = "/mnt/model";
  req.SubModel = DataResourceConfig{};
  req.SubModel->Path = "../sub//x/";  // stays under hostPath/subPath
  prep->model = [](const DataResourceConfig& m, const std::string&) {
    return Result<int64_t>(m.MountPath == "/mnt/model" ? 601 : 602);
  };
  ::testing::internal::CaptureStdout();
  auto resp = service->SubmitInferenceTask(ctx, auth, req, "c-1");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(resp.has_value());
  // The caller's code directory is not used: the code goes into a fresh one of ours.
  EXPECT_TRUE(
      out.starts_with("code_config.mount_path from the caller is ignored (/work/code): "
                      "code is cloned into a fresh temporary directory\n"
                      "mkdir temp dir: /tmp/code-777\n"))
      << out;
  EXPECT_EQ(submitter->config.CodeConfig_.MountPath, "/tmp/code-777");
  EXPECT_NE(out.find("开始准备增量模型\n增量模型准备成功，ID: 602\n"), std::string::npos) << out;
  EXPECT_EQ(prep->Calls(),
            (std::vector<std::string>{"PrepareCode:c-1", "PrepareModel:/mnt/model@c-1",
                                      "PrepareModel:/data/models/sub/x@c-1"}));
  EXPECT_EQ(ToJsonText(submitter->bound), ToJsonText(BindResultSet{501, 0, 601, 602}));
}

TEST_F(InferenceServiceTest, EachStepsFailureHasItsOwnPrefix) {
  struct Case {
    const char* name;
    std::function<void(InferenceServiceTest&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tempdir", [](auto& t) { t.tempDirError = "mkdir /tmp/code-1: permission denied"; },
       "mkdir /tmp/code-1: permission denied"},
      {"code",
       [](auto& t) {
         t.prep->code = [](auto&, auto&) { return Result<int64_t>(std::unexpected(Error("c"))); };
       },
       "准备代码失败: c"},
      {"model",
       [](auto& t) {
         t.prep->model = [](auto&, auto&) { return Result<int64_t>(std::unexpected(Error("m"))); };
       },
       "准备模型失败: m"},
      {"submit", [](auto& t) { t.submitter->error = "submit QTX_Inference task failed: E"; },
       "提交任务失败: submit QTX_Inference task failed: E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    tempDirError.clear();
    c.setup(*this);
    InferenceSubmitTaskRequest req = Request();
    ::testing::internal::CaptureStdout();
    auto resp = service->SubmitInferenceTask(ctx, auth, req, "c");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().text(), c.error);
    if (std::string(c.name) == "tempdir") {
      EXPECT_EQ(out, "mkdir temp dir err: mkdir /tmp/code-1: permission denied\n");
      EXPECT_TRUE(removed.empty());
    } else {
      // The code directory goes on failure as on success.
      EXPECT_EQ(removed, std::vector<std::string>{"/tmp/code-777"});
    }
  }

  Build();
  int calls = 0;
  prep->model = [&](auto&, auto&) {
    return ++calls == 1 ? Result<int64_t>(1) : Result<int64_t>(std::unexpected(Error("s")));
  };
  InferenceSubmitTaskRequest req = Request();
  req.SubModel = DataResourceConfig{};
  ::testing::internal::CaptureStdout();
  auto resp = service->SubmitInferenceTask(ctx, auth, req, "c");
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "准备增量模型失败: s");
}

TEST_F(InferenceServiceTest, StatusQueryReadsTheInstance) {
  LocalHttpServer platform([](const HttpRequest& r) {
    if (r.query.find("jobSetID=ok") != std::string::npos) {
      return HttpResponse::Json(
          R"({"code":"OK","data":{"type":"infer","instance":{"Status":"Running","InferUrl":"http://i"}}})");
    }
    if (r.query.find("jobSetID=empty") != std::string::npos) {
      return HttpResponse::Json(R"({"code":"OK","data":{"instance":{"Status":""}}})");
    }
    if (r.query.find("jobSetID=refused") != std::string::npos) {
      return HttpResponse::Json(R"({"code":"E42","message":"no such job"})");
    }
    if (r.query.find("jobSetID=garbage") != std::string::npos) return HttpResponse::Json("<html>");
    if (r.query.find("jobSetID=gateway") != std::string::npos) {
      return HttpResponse::Json("", 504, "Gateway Timeout");
    }
    HttpResponse slow = HttpResponse::Json("{}");
    slow.delay = 3000ms;
    return slow;
  });
  Build(platform.url(), 1s);

  auto ok = service->GetTaskStatus(ctx, auth, "1", "ok");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ToJsonText(*ok),
            R"({"code":200,"msg":"","data":{"status":"Running","url":"http://i"}})");
  HttpRequest sent = platform.requests().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, "/wuq/v2/jobs/details");
  EXPECT_EQ(sent.query, "jobSetID=ok&localJobID=1");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer tok-123");

  const std::vector<std::pair<std::string, std::string>> failures = {
      {"empty", "任务状态数据无效"},
      {"refused", "查询任务状态失败: E42 - no such job"},
      {"gateway", "查询任务状态失败: 504 Gateway Timeout"},
  };
  for (const auto& [js, text] : failures) {
    auto r = service->GetTaskStatus(ctx, auth, "1", js);
    ASSERT_FALSE(r.has_value()) << js;
    EXPECT_EQ(r.error().text(), text);
  }
  auto garbage = service->GetTaskStatus(ctx, auth, "1", "garbage");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().text().starts_with("解析任务状态响应失败: json: "))
      << garbage.error().text();

  // The client's time-out: the instance is still starting.
  ::testing::internal::CaptureStdout();
  auto slow = service->GetTaskStatus(ctx, auth, "1", "slow");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(slow.has_value()) << slow.error().text();
  EXPECT_EQ(ToJsonText(*slow), R"({"code":200,"msg":"","data":{"status":"Init","url":""}})");
  EXPECT_NE(out.find("\n查询任务状态超时，返回启动中状态: "), std::string::npos) << out;
}

TEST_F(InferenceServiceTest, StopSendsOneStopJob) {
  LocalHttpServer platform([](const HttpRequest& r) {
    if (r.body.find("\"jobSetID\":\"bad\"") != std::string::npos) {
      return HttpResponse::Json(R"({"code":"FAIL","message":"already stopped"})");
    }
    if (r.body.find("\"jobSetID\":\"down\"") != std::string::npos) {
      return HttpResponse::Json("oops", 502, "Bad Gateway");
    }
    return HttpResponse::Json(R"({"code":"OK","data":{"jobSetID":"js-9","filesUploadScheme":)"
                              R"({"localFileUploadSchemes":[{"a":1}]}}})");
  });
  Build(platform.url());
  ::testing::internal::CaptureStdout();
  auto ok = service->StopTask(ctx, auth, "1", "js-9");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ToJsonText(*ok), R"({"code":200,"message":""})");
  // (the client prints the request first)
  EXPECT_TRUE(out.ends_with("\n停止推理任务成功，JobSetID: js-9, 返回JobSetID: js-9\n")) << out;
  HttpRequest sent = platform.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/wuq/v2/jobs/submit");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(Json::parse(sent.body).dump(),
            R"({"userID":42,"jobSetInfo":{"jobs":[{"localJobID":"1","type":"StopInference",)"
            R"("jobSetID":"js-9"}]}})");

  auto bad = service->StopTask(ctx, auth, "1", "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "停止任务失败: FAIL - already stopped");
  auto down = service->StopTask(ctx, auth, "1", "down");
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().text().starts_with("调用停止任务接口失败: ")) << down.error().text();
}

TEST(GetLocalPath, JoinsCleansAndConfines) {
  struct Case {
    const char* host;
    const char* sub;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/data", "models", "m/v1", "/data/models/m/v1"},
      {"/data/", "/models/", "/m//v1/", "/data/models/m/v1"},
      // A caller's path never climbs out of hostPath/subPath.
      {"/data", "models", "../x", "/data/models/x"},
      {"/data", "models", "../../../etc", "/data/models/etc"},
      {"/data", "models", "/etc/passwd", "/data/models/etc/passwd"},
      {"/data", "", "./m", "/data/m"},
      {"", "", "m", "m"},
      {"/", "..", "m", "/m"},
  };
  for (const auto& c : cases) {
    APIConfig cfg;
    cfg.HostPath = c.host;
    cfg.SubPath = c.sub;
    EXPECT_EQ(getLocalPath(cfg, c.path), c.want) << c.host << " " << c.sub << " " << c.path;
  }
}

TEST(CodeTempDir, IsAFreshCodeDirectoryUnderTheTemporaryDirectory) {
  testing::ScratchDir tmp;
  testing::ScopedTempRoot tempRoot(tmp.path());
  auto prep = std::make_shared<fakes::FakePreparation>();
  std::string cloneDir;
  bool existedDuringPreparation = false;
  prep->code = [&](const RunConfig& cfg, const std::string&) {
    cloneDir = cfg.CodeConfig_.MountPath;
    existedDuringPreparation = std::filesystem::is_directory(cloneDir);
    return Result<int64_t>(501);
  };
  InferenceDeps deps;
  deps.preparationService = prep;
  deps.taskSubmitter = std::make_shared<RecordingSubmitter>();
  deps.platform = {NewPlatformAPI("http://127.0.0.1:1", 10s), NewFixedSession(fakes::TestToken())};
  auto service = NewInferenceServiceWith(std::move(deps));
  InferenceSubmitTaskRequest req;
  ::testing::internal::CaptureStdout();
  auto resp = service->SubmitInferenceTask(Context::Background(), AuthData{}, req, "c");
  (void)::testing::internal::GetCapturedStdout();

  std::filesystem::path dir(req.CodeConfig_.MountPath);
  EXPECT_EQ(dir.string(), cloneDir);
  EXPECT_EQ(dir.parent_path().string(), tmp.path());
  EXPECT_TRUE(std::regex_match(dir.filename().string(), std::regex("code-[0-9]+")));
  EXPECT_TRUE(existedDuringPreparation);
  EXPECT_FALSE(std::filesystem::exists(dir));  // removed once the code is uploaded
}

}  // namespace
}  // namespace orvalo
