// Every platform exchange failing in each way the simulator can script (HTTP 500, a failure
// code, a body cut off mid-JSON, a reply slower than the client's time-out, a connection
// closed mid-body): `orvalo train` and the server's routes end with their message and
// status, never crash, and leave nothing in the output directory that looks like a result.
//
// The cases are independent: each runs with its own simulator on its own port, several at
// a time, so the table's wall time stays near that of its slowest case (the failed status
// poll, which the run answers with a back-off of 20-30 s).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <mutex>

#include "e2e/e2e_support.h"
#include "models/record.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

constexpr size_t kParallelCases = 6;

struct Fault {
  const char* exchange;
  const char* kind;
  int count = 1;
  double seconds = 0;
};

std::string FaultScenario(const Fault& f, const std::string& base) {
  return base + "faults: [{exchange: " + f.exchange + ", kind: " + f.kind +
         ", count: " + std::to_string(f.count) + ", seconds: " + std::to_string(f.seconds) + "}]\n";
}

bool ContainsAny(const std::string& text, const std::vector<std::string>& needles) {
  for (const auto& n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

// A sanitizer build of the binaries reports what it found on the error stream.
bool SanitizerReport(const std::string& text) {
  return text.find("Sanitizer") != std::string::npos ||
         text.find("runtime error:") != std::string::npos;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "\n    \"" + x + "\"";
  return s;
}

// The three preparations of a run (code, dataset, model) run at once and the first failure
// in time ends the run: code errors come unwrapped, dataset and model errors with their
// own prefix.
std::vector<std::string> AnyPreparation(const std::string& message) {
  return {"Workflow failed with error: " + message,
          "Workflow failed with error: 上传数据集失败: " + message,
          "Workflow failed with error: 上传模型失败: " + message};
}

std::vector<std::string> Failed(const std::string& message) {
  return {"Workflow failed with error: " + message};
}

// The binding exchange that failed first, of the three.
std::vector<std::string> BindFailed(const std::string& message) {
  return {"Workflow failed with error: 绑定代码失败: " + message,
          "Workflow failed with error: 绑定数据集失败: " + message,
          "Workflow failed with error: 绑定模型失败: " + message};
}

// The simulator's access lines, once the faulted exchange's line is among them (it is
// written after the reply: a slow reply's comes after the client gave up, a cut one's may
// come after the client saw the cut), or after 20 s.
std::string SimOutputAfterFault(const SimProcess& sim, const Fault& f) {
  const std::string line = std::string("(fault ") + f.kind;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string out = sim.Output();
  while (out.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = sim.Output();
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// orvalo train

struct TrainCase {
  Fault fault;
  std::string config;  // scenario lines added before the fault
  int exit_status;
  std::vector<std::string> expected;      // at least one of them appears in the output
  std::vector<std::string> printed = {};  // each of them appears in the output
  std::vector<std::string> absent = {};   // none of them appears in the output
};

const std::string kTimelyTimeout = "config: {timeout: 2}\n";
const std::string kCaptureFinished = "任务完成，服务停止";
const std::string kTrainTimeline =
    "statuses: [{status: Running, seconds: 1}, {status: Completed}]\n"
    "result_delay_seconds: 0\nlog_interval_seconds: 0.5\n";

std::vector<TrainCase> TrainCases() {
  const std::string done = "Workflow started successfully!";
  return {
      // Login: its client's time-out comes from the settings (2 s here).
      {{"login", "http_500"}, "", 2, Failed("获取token失败: 500 Internal Server Error")},
      {{"login", "bad_code"}, "", 2, Failed("获取token失败: injected failure")},
      {{"login", "malformed"}, "", 2, Failed("解析token响应失败: ")},
      {{"login", "slow", 1, 4}, kTimelyTimeout, 2, Failed("获取token失败: ")},
      {{"login", "cut"}, "", 2, Failed("获取token失败: ")},
      // Preparation: 4 h client time-out, so no slow case.
      {{"presign", "http_500"}, "", 2, AnyPreparation("500 Internal Server Error")},
      {{"presign", "bad_code"},
       "",
       2,
       AnyPreparation("获取presign url失败:Failed-injected failure")},
      {{"presign", "malformed"}, "", 2, AnyPreparation("")},
      {{"presign", "cut"}, "", 2, AnyPreparation("")},
      {{"upload", "http_500"}, "", 2, AnyPreparation("上传文件失败: ")},
      {{"upload", "bad_code"}, "", 2, AnyPreparation("上传失败：Failed-injected failure")},
      {{"upload", "malformed"}, "", 2, AnyPreparation("解析上传结果失败: ")},
      {{"upload", "cut"}, "", 2, AnyPreparation("上传文件失败: ")},
      {{"bind", "http_500"}, "", 2, BindFailed("500 Internal Server Error")},
      {{"bind", "bad_code"}, "", 2, Failed("绑定资源失败: ")},
      {{"bind", "malformed"}, "", 2, Failed("解析绑定结果失败: ")},
      {{"bind", "cut"}, "", 2, BindFailed("")},
      // Submission and status: the task client's time-out is 10 s.
      {{"submit", "http_500"},
       "",
       2,
       Failed("500 Internal Server Error"),
       {"task failed: 500 Internal Server Error"}},
      {{"submit", "bad_code"}, "", 2, Failed("submit "), {"task failed: Failed"}},
      {{"submit", "malformed"}, "", 2, Failed(""), {"task response unmarshal failed: "}},
      {{"submit", "slow", 1, 11}, "", 2, Failed(""), {"task failed: "}},
      {{"submit", "cut"}, "", 2, Failed(""), {"task failed: "}},
      // One failed poll is tolerated: the run goes on after its back-off and completes.
      {{"details", "http_500"}, "", 0, {"任务查询失败(500 Internal Server Error), 连续失败1次"}},
      {{"details", "bad_code"},
       "",
       0,
       {"任务查询失败(get task status failed: code: Failed, message: injected failure), "
        "连续失败1次"}},
      {{"details", "malformed"}, "", 0, {"Get task status response unmarshal failed:  "}},
      {{"details", "slow", 1, 11}, "", 0, {"Get task status failed:  "}},
      {{"details", "cut"}, "", 0, {"Get task status failed:  "}},
      // A failed result query is asked again 10 s later.
      {{"results", "http_500"},
       "",
       0,
       {"Get task result details failed: 500 Internal Server Error"}},
      {{"results", "bad_code"},
       "",
       0,
       {"Get task result details failed: code=Failed, message=injected failure"}},
      {{"results", "malformed"}, "", 0, {"Get task result details response unmarshal failed: "}},
      {{"results", "slow", 1, 11}, "", 0, {"Get task result details failed: "}},
      {{"results", "cut"}, "", 0, {"Get task result details failed: "}},
      // The download is not retried (48 h client time-out: no slow case).
      {{"download", "http_500"},
       "",
       2,
       Failed("500 Internal Server Error"),
       {"Download task result failed:  500 Internal Server Error"}},
      {{"download", "malformed"}, "", 2, Failed(""), {"Unarchive task result failed:  "}},
      {{"download", "cut"},
       "",
       2,
       Failed("下载文件写入失败: "),
       {"Download task result failed:  下载文件写入失败: "}},
      // A failed log copy ends the capture, not the run, and the capture does not claim a
      // finished copy. The timeline ends before the first period, so the one log request
      // is the last copy after completion.
      {{"logs", "http_500"},
       "",
       0,
       {"获取日志失败： 500 Internal Server Error"},
       {"Get task logs failed:  "},
       {kCaptureFinished}},
      {{"logs", "bad_code"},
       "",
       0,
       {"获取日志失败： get task logs failed: Failed"},
       {},
       {kCaptureFinished}},
      {{"logs", "malformed"},
       "",
       0,
       {"获取日志失败： "},
       {"Get task logs response unmarshal failed:  "},
       {kCaptureFinished}},
      {{"logs", "cut"}, "", 0, {"获取日志失败： "}, {}, {kCaptureFinished}},
      // A last copy the platform holds up for 15 s is given up after a few seconds: the run
      // ends with its result (had it waited, the copy would have succeeded and said so).
      {{"logs", "slow", 1, 15}, "", 0, {"获取日志失败： "}, {}, {kCaptureFinished}},
  };
}

struct TrainOutcome {
  std::string sim_error;
  ProcessResult run;
  bool summary = false;                   // result/summary.txt was unpacked
  std::vector<std::string> output_files;  // everything else in the output directory
  std::string sim_output;
};

TrainOutcome RunTrainCase(const TrainCase& c) {
  TrainOutcome o;
  ScratchDir dir;
  const fs::path root = dir.path();
  if (!MakeTrainInputs(root)) {
    o.sim_error = "cannot make the repository";
    return o;
  }
  WriteText(root / "model/weights.bin", std::string(1024, 'w'));
  auto sim = SimProcess::Start({.scenario = FaultScenario(c.fault, kTrainTimeline + c.config)});
  if (!sim) {
    o.sim_error = sim.error().text();
    return o;
  }
  const fs::path out = root / "out";
  std::vector<std::string> args =
      TrainArgs(RepoCodeConfig(root / "repo"), root / "dataset", out,
                {"-n", R"({"id":4,"name":"m","path":"m/v1","mount_path":")" +
                           (root / "model").string() + R"("})"});
  o.run = RunProcess(OrvaloBinary(), args,
                     SimEnv(**sim, {{"ORVALO_REMOTE_LOG_DIR", (root / "logs").string()},
                                    {"TMPDIR", root.string()}}),
                     std::chrono::seconds(150));
  o.summary = fs::exists(out / "result/summary.txt");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) o.output_files.push_back(fs::relative(it->path(), out).string());
  }
  o.sim_output = SimOutputAfterFault(**sim, c.fault);
  return o;
}

TEST(FaultsE2E, TrainEndsWithTheMessageOfEachFault) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::vector<TrainCase> cases = TrainCases();
  std::vector<TrainOutcome> outcomes(cases.size());
  RunInParallel(cases.size(), kParallelCases,
                [&](size_t i) { outcomes[i] = RunTrainCase(cases[i]); });

  for (size_t i = 0; i < cases.size(); i++) {
    const TrainCase& c = cases[i];
    const TrainOutcome& o = outcomes[i];
    SCOPED_TRACE(std::string(c.fault.exchange) + " " + c.fault.kind);
    ASSERT_EQ(o.sim_error, "");
    const std::string all = o.run.out + o.run.err;
    EXPECT_EQ(o.run.signal, 0) << Describe(o.run);
    EXPECT_EQ(o.run.exit_status, c.exit_status) << Describe(o.run);
    EXPECT_TRUE(ContainsAny(all, c.expected)) << "expected one of:" << Joined(c.expected) << "\n"
                                              << Describe(o.run);
    for (const auto& p : c.printed) EXPECT_NE(all.find(p), std::string::npos) << p;
    for (const auto& a : c.absent) EXPECT_EQ(all.find(a), std::string::npos) << a;
    EXPECT_FALSE(SanitizerReport(all)) << Describe(o.run);
    // The fault was really served.
    EXPECT_NE(o.sim_output.find(std::string("(fault ") + c.fault.kind), std::string::npos)
        << o.sim_output;
    if (c.exit_status == 0) {
      EXPECT_TRUE(o.summary) << Describe(o.run);
      for (const auto& f : o.output_files) EXPECT_TRUE(f.starts_with("result/")) << f;
    } else {
      // A failed run leaves no unpacked result, and no partial download; only a broken
      // archive the platform delivered whole stays for inspection.
      EXPECT_FALSE(o.summary) << Describe(o.run);
      for (const auto& f : o.output_files) {
        EXPECT_TRUE(std::string(c.fault.exchange) == "download" &&
                    std::string(c.fault.kind) == "malformed" && f.ends_with(".zip"))
            << "left in the output directory: " << f;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// orvalo server

// The route a server case calls, and whether it needs a submitted inference task first.
enum class Route { kUploadModel, kSubmitTask, kGetTaskStatus, kStopTask };

struct ServerCase {
  Fault fault;
  std::string config;
  Route route;
  int code;             // the reply's "code"
  std::string message;  // the reply's "message" starts with it (code 500)
};

std::vector<ServerCase> ServerCases() {
  const Route model = Route::kUploadModel;
  return {
      {{"login", "http_500"},
       "",
       model,
       500,
       "获取认证信息失败: 获取token失败: 500 Internal Server Error"},
      {{"login", "bad_code"}, "", model, 500, "获取认证信息失败: 获取token失败: injected failure"},
      {{"login", "malformed"}, "", model, 500, "获取认证信息失败: 解析token响应失败: "},
      {{"login", "slow", 1, 4}, kTimelyTimeout, model, 500, "获取认证信息失败: 获取token失败: "},
      {{"login", "cut"}, "", model, 500, "获取认证信息失败: 获取token失败: "},
      {{"clusters", "http_500"}, "", model, 500, "获取集群ID失败: 500 Internal Server Error"},
      {{"clusters", "bad_code"},
       "",
       model,
       500,
       "获取集群ID失败: 获取集群ID失败: injected failure"},
      {{"clusters", "malformed"}, "", model, 500, "获取集群ID失败: "},
      {{"clusters", "slow", 1, 4}, kTimelyTimeout, model, 500, "获取集群ID失败: "},
      {{"clusters", "cut"}, "", model, 500, "获取集群ID失败: "},
      {{"presign", "http_500"},
       "",
       model,
       500,
       "准备模型失败: 上传模型失败: 500 Internal Server Error"},
      {{"presign", "bad_code"},
       "",
       model,
       500,
       "准备模型失败: 上传模型失败: 获取presign url失败:Failed-injected failure"},
      {{"presign", "malformed"}, "", model, 500, "准备模型失败: 上传模型失败: "},
      {{"presign", "cut"}, "", model, 500, "准备模型失败: 上传模型失败: "},
      {{"upload", "http_500"}, "", model, 500, "准备模型失败: 上传模型失败: 上传文件失败: "},
      {{"upload", "bad_code"},
       "",
       model,
       500,
       "准备模型失败: 上传模型失败: 上传失败：Failed-injected failure"},
      {{"upload", "malformed"}, "", model, 500, "准备模型失败: 上传模型失败: 解析上传结果失败: "},
      {{"upload", "cut"}, "", model, 500, "准备模型失败: 上传模型失败: 上传文件失败: "},
      {{"bind", "http_500"},
       "",
       model,
       500,
       "准备模型失败: 绑定模型失败: 500 Internal Server Error"},
      {{"bind", "bad_code"}, "", model, 500, "准备模型失败: 绑定资源失败: "},
      {{"bind", "malformed"}, "", model, 500, "准备模型失败: 解析绑定结果失败: "},
      {{"bind", "cut"}, "", model, 500, "准备模型失败: 绑定模型失败: "},
      // The inference client's time-out is 10 s.
      {{"submit", "http_500"},
       "",
       Route::kSubmitTask,
       500,
       "提交推理任务失败: 提交任务失败: 500 Internal Server Error"},
      {{"submit", "bad_code"},
       "",
       Route::kSubmitTask,
       500,
       "提交推理任务失败: 提交任务失败: submit "},
      {{"submit", "malformed"}, "", Route::kSubmitTask, 500, "提交推理任务失败: 提交任务失败: "},
      {{"submit", "slow", 1, 11}, "", Route::kSubmitTask, 500, "提交推理任务失败: 提交任务失败: "},
      {{"submit", "cut"}, "", Route::kSubmitTask, 500, "提交推理任务失败: 提交任务失败: "},
      {{"details", "http_500"},
       "",
       Route::kGetTaskStatus,
       500,
       "查询任务状态失败: 查询任务状态失败: 500 Internal Server Error"},
      {{"details", "bad_code"},
       "",
       Route::kGetTaskStatus,
       500,
       "查询任务状态失败: 查询任务状态失败: Failed - injected failure"},
      {{"details", "malformed"},
       "",
       Route::kGetTaskStatus,
       500,
       "查询任务状态失败: 解析任务状态响应失败: "},
      // A status query that times out is not a failure: the instance is reported as "Init".
      {{"details", "slow", 1, 11}, "", Route::kGetTaskStatus, 200, ""},
      {{"details", "cut"}, "", Route::kGetTaskStatus, 500, "查询任务状态失败: 查询任务状态失败: "},
      {{"stop", "http_500"},
       "",
       Route::kStopTask,
       500,
       "停止任务失败: 调用停止任务接口失败: 500 Internal Server Error"},
      {{"stop", "bad_code"},
       "",
       Route::kStopTask,
       500,
       "停止任务失败: 停止任务失败: Failed - injected failure"},
      {{"stop", "malformed"}, "", Route::kStopTask, 500, "停止任务失败: 解析停止任务响应失败: "},
      {{"stop", "slow", 1, 11}, "", Route::kStopTask, 500, "停止任务失败: 调用停止任务接口失败: "},
      {{"stop", "cut"}, "", Route::kStopTask, 500, "停止任务失败: 调用停止任务接口失败: "},
  };
}

struct ServerOutcome {
  std::string setup_error;
  CallResult reply;
  Json body;
  std::string server_output;
  std::string sim_output;
};

ServerOutcome RunServerCase(const ServerCase& c) {
  ServerOutcome o;
  ScratchDir dir;
  const fs::path root = dir.path();
  if (!MakeRepository(root / "repo")) {
    o.setup_error = "cannot make the repository";
    return o;
  }
  auto sim = SimProcess::Start({.scenario = FaultScenario(c.fault, c.config)});
  if (!sim) {
    o.setup_error = sim.error().text();
    return o;
  }
  WriteText((*sim)->state_dir() / "host-models/m/v1/weights.bin", std::string(1024, 'w'));
  ServerUnderTest server(**sim, root, {{"TMPDIR", root.string()}});
  if (!server.ready()) {
    o.setup_error = "the server did not start: " + server.failure();
    return o;
  }
  HTTPRepository repo(root / "repo", root / "bare.git");
  if (!repo.ok()) {
    o.setup_error = "cannot serve the repository over HTTP";
    return o;
  }
  const std::string request = InferenceRequest(repo.url());
  std::string jobSet;
  if (c.route == Route::kGetTaskStatus || c.route == Route::kStopTask) {
    CallResult submitted = server.Post("/api/v1/submitTask", request);
    Json body = Json::parse(submitted.body, nullptr, false);
    if (submitted.status != 200 || body.is_discarded() || body.value("code", 0) != 200) {
      o.setup_error = "the submission failed: " + submitted.body + submitted.error;
      return o;
    }
    jobSet = body["data"]["resultInfo"]["jobSetID"].get<std::string>();
  }
  const std::string ids = R"({"localJobID":"1","jobSetID":")" + jobSet + R"("})";
  switch (c.route) {
    case Route::kUploadModel:
      o.reply = server.Post("/api/v1/uploadModel",
                            R"({"id":4,"name":"m","path":"m/v1","mount_path":")" +
                                ((*sim)->state_dir() / "host-models/m/v1").string() + R"("})");
      break;
    case Route::kSubmitTask:
      o.reply = server.Post("/api/v1/submitTask", request);
      break;
    case Route::kGetTaskStatus:
      o.reply = server.Post("/api/v1/getTaskStatus", ids);
      break;
    case Route::kStopTask:
      o.reply = server.Post("/api/v1/stopInferenceTask", ids);
      break;
  }
  o.body = Json::parse(o.reply.body, nullptr, false);
  // The server is still serving after the fault.
  if (Call(server.port(), "GET", "/health", "", 5000).status != 200) {
    o.setup_error = "the server stopped answering";
  }
  server.process().Kill();
  o.server_output = server.process().Out() + server.process().Err();
  o.sim_output = SimOutputAfterFault(**sim, c.fault);
  return o;
}

TEST(FaultsE2E, ServerRoutesReplyWithTheMessageOfEachFault) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::vector<ServerCase> cases = ServerCases();
  std::vector<ServerOutcome> outcomes(cases.size());
  RunInParallel(cases.size(), kParallelCases,
                [&](size_t i) { outcomes[i] = RunServerCase(cases[i]); });

  for (size_t i = 0; i < cases.size(); i++) {
    const ServerCase& c = cases[i];
    const ServerOutcome& o = outcomes[i];
    SCOPED_TRACE(std::string(c.fault.exchange) + " " + c.fault.kind);
    ASSERT_EQ(o.setup_error, "") << o.server_output;
    const std::string context = o.reply.body + o.reply.error + "\n--- server\n" + o.server_output;
    ASSERT_EQ(o.reply.status, 200) << context;
    EXPECT_FALSE(SanitizerReport(o.server_output)) << context;
    ASSERT_FALSE(o.body.is_discarded()) << context;
    EXPECT_EQ(o.body.value("code", 0), c.code) << context;
    // The fault was really served.
    EXPECT_NE(o.sim_output.find(std::string("(fault ") + c.fault.kind), std::string::npos)
        << o.sim_output;
    if (c.code == 500) {
      EXPECT_TRUE(o.body.value("message", "").starts_with(c.message))
          << "expected \"" << c.message << "\"\n"
          << context;
      EXPECT_TRUE(o.body.contains("data") && o.body["data"].is_null()) << context;
    } else {
      EXPECT_EQ(o.body["data"].value("status", ""), "Init") << context;
    }
  }
}

}  // namespace
}  // namespace orvalo::testing::e2e
