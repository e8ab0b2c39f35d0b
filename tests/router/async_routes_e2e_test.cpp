// The asynchronous routes end to end: HTTP server, handlers, the inference service and the
// real MariaDB store; only the platform side (preparation and job submission) is faked.
#include <gtest/gtest.h>

#include <thread>

#include "http/http_call.h"
#include "testing/fake_services.h"
#include "router/router.h"
#include "service/inference/inference_service.h"
#include "storage/async_task_store.h"
#include "storage/mysql.h"
#include "storage/test_db.h"
#include "testing/private_mariadb.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;
using testing::Call;

// Answers a submission with a job set ID built from its inputs, so a test can see that both
// arrived: cluster "c7" with bound model 601 gives "js-c7-601".
class FakeSubmitter : public TaskSubmitter {
 public:
  Result<SubmittedJobSet> SubmitTask(const ContextPtr&, const AuthData& authData,
                                     const RunConfig& config, const std::string& clusterID,
                                     const BindResultSet& bound) override {
    SubmittedJobSet s;
    s.JobSetID = "js-" + clusterID + "-" + std::to_string(bound.BindModelID);
    s.Request.UserID = authData.WuqUserInfo.Data.UserID;
    // The set holds one job, whose local ID "1" comes back as localJobID in the finished task's
    // result.
    Job job;
    job.LocalJobID = "1";
    job.Type = config.Command;
    s.Request.JobSetInfo_.Jobs.push_back(job);
    return s;
  }
  const std::string& TaskType() const override { return type_; }

 private:
  std::string type_ = "QTX_Inference";
};

// Each test calls StartServer itself with the store it wants. The fakes stay reachable as members,
// so a test can change their behaviour or read their calls while the server runs.
class AsyncRoutesTest : public ::testing::Test {
 protected:
  void StartServer(std::shared_ptr<AsyncTaskStore> store) {
    auth = std::make_shared<fakes::FakeAuth>();
    prep = std::make_shared<fakes::FakePreparation>();
    InferenceDeps deps;
    deps.authService = auth;
    deps.preparationService = prep;
    deps.taskSubmitter = std::make_shared<FakeSubmitter>();
    deps.platform = {NewPlatformAPI("http://127.0.0.1:1", std::chrono::seconds(10)),
                     NewFixedSession(fakes::TestToken())};
    // A null store is passed on as it is; it stands for a service without a database.
    deps.db = std::move(store);
    // These two precede the model path of a request: "/data", "models" and "m/v1" give
    // "/data/models/m/v1".
    deps.apiCfg.HostPath = "/data";
    deps.apiCfg.SubPath = "models";
    auto inference = NewInferenceServiceWith(std::move(deps));
    HTTPServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    server = std::make_unique<HTTPServer>(options);
    // The handler shares its auth and preparation fakes with the inference service, so the calls
    // of both land in the same objects.
    RegisterRoutes(*server, NewHandler(auth, prep, inference));
    Status st = server->Start();
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  void TearDown() override {
    // The server is null when a test was skipped or failed before StartServer.
    if (server) server->Stop();
  }

  // These routes report failure in the JSON code and keep HTTP status 200, which is why 200 is
  // expected even for tasks that fail. An empty body is read as null, since empty text is not
  // valid JSON.
  Json Post(const std::string& path, const std::string& body) {
    auto r = Call(server->Port(), "POST", path, body);
    EXPECT_EQ(r.status, 200) << r.error;
    return Json::parse(r.body.empty() ? "null" : r.body);
  }

  // Polls the task until it leaves PENDING and RUNNING.
  Json WaitFinished(const std::string& id) {
    Json state;
    // 200 rounds with 25 ms between them give a task at least 5 seconds. When they run out, the
    // last state is returned, and the caller's status check fails on it.
    for (int i = 0; i < 200; i++) {
      state = Post("/api/v1/getInferenceTaskAsync", R"({"task_id":")" + id + R"("})");
      std::string status = state["data"]["status"];
      if (status != "PENDING" && status != "RUNNING") break;
      std::this_thread::sleep_for(25ms);
    }
    return state;
  }

  std::shared_ptr<fakes::FakeAuth> auth;
  std::shared_ptr<fakes::FakePreparation> prep;
  std::unique_ptr<HTTPServer> server;
};

// The server starts without a store, and both routes name the missing setting after a prefix of
// their own.
TEST_F(AsyncRoutesTest, WithoutDatabaseBothRoutesAnswerCode500) {
  StartServer(nullptr);
  auto submit = Call(server->Port(), "POST", "/api/v1/submitInferenceTaskAsync", "{}");
  EXPECT_EQ(submit.status, 200);
  EXPECT_EQ(submit.body,
            R"({"code":500,"message":"异步提交推理任务失败: mysql 未初始化：请配置 mysqlDsn",)"
            R"("data":null})");
  auto query = Call(server->Port(), "POST", "/api/v1/getInferenceTaskAsync", R"({"task_id":"x"})");
  EXPECT_EQ(query.body,
            R"({"code":500,"message":"查询异步任务失败: mysql 未初始化：请配置 mysqlDsn",)"
            R"("data":null})");
  EXPECT_EQ(Call(server->Port(), "GET", "/health").status, 200);
}

TEST_F(AsyncRoutesTest, TasksRunToCompletedOrFailed) {
  ORVALO_REQUIRE_TEST_DSN();
  // Taken before the table is dropped and held to the end of the test, because other tests use the
  // same table.
  testdb::TableLock lock(testdb::TestDSN());
  auto db = NewMySQL(testdb::TestDSN());
  ASSERT_TRUE(db.has_value()) << db.error().text();
  // The drop comes before the store is created, because creating the store also creates the table;
  // this way the test begins with an empty one.
  ASSERT_TRUE((*db)->Exec(Context::Background(), "DROP TABLE IF EXISTS inference_async_task", {}));
  auto store = NewMySQLAsyncTaskStore(*db);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  StartServer(*store);

  const std::string body = R"({"model":{"path":"m/v1"},"code_config":{"mount_path":"/w/code"},)"
                           R"("resource":{"clusterId":"c7"},"command":"serve.py"})";
  Json submitted = Post("/api/v1/submitInferenceTaskAsync", body);
  // The submit reply carries only the task ID; the work goes on in the background, so the outcome
  // has to be polled for.
  ASSERT_EQ(submitted["code"], 200) << submitted.dump();
  EXPECT_EQ(submitted["msg"], "");
  std::string id = submitted["data"]["task_id"];
  Json done = WaitFinished(id);
  EXPECT_EQ(done["code"], 200);
  EXPECT_EQ(done["data"]["status"], "COMPLETED") << done.dump();
  EXPECT_EQ(done["data"]["progress"], "完成");
  EXPECT_EQ(done["data"]["job_set_id"], "js-c7-601");
  // The job set ID is kept both in a field of its own and inside the stored result, and the two
  // must agree.
  EXPECT_EQ(done["data"]["job_set_id"], done["data"]["result"]["data"]["resultInfo"]["jobSetID"]);
  EXPECT_EQ(done["data"]["result"]["data"]["resultInfo"]["localJobID"], "1");
  // The field is left out on success, not sent empty; a failed task leaves out its result in the
  // same way.
  EXPECT_FALSE(done["data"].contains("error"));
  // The model came from hostPath/subPath/path.
  EXPECT_EQ(prep->Calls(),
            (std::vector<std::string>{"PrepareCode:c7", "PrepareModel:/data/models/m/v1@c7"}));

  // The hook is replaced while the server runs. That is possible here because the first task has
  // already finished, so no preparation is using it.
  prep->code = [](const RunConfig&, const std::string&) {
    return Result<int64_t>(std::unexpected(Error("git clone failed")));
  };
  std::string failedID = Post("/api/v1/submitInferenceTaskAsync", body)["data"]["task_id"];
  Json failed = WaitFinished(failedID);
  EXPECT_EQ(failed["data"]["status"], "FAILED");
  EXPECT_EQ(failed["data"]["progress"], "执行失败");
  // The stored error is the service's description of the step followed by the cause from the hook.
  EXPECT_EQ(failed["data"]["error"], "准备代码失败: git clone failed");
  EXPECT_FALSE(failed["data"].contains("result"));

  // An unknown ID is answered with code 404 inside an HTTP 200 reply, echoing the ID with an empty
  // status. The whole text is compared, so the order of the keys counts too.
  Json unknown = Post("/api/v1/getInferenceTaskAsync", R"({"task_id":"inf_0_0"})");
  EXPECT_EQ(unknown.dump(),
            R"({"code":404,"msg":"task_id not found","data":{"task_id":"inf_0_0","status":""}})");
}

TEST_F(AsyncRoutesTest, DatabaseGoneAfterStartIsAnErrorReplyNotACrash) {
  ORVALO_REQUIRE_MARIADBD();
  // A database of its own, stopped while the server runs.
  testing::PrivateMariaDB own;
  ASSERT_FALSE(own.dsn().empty()) << "scripts/start-mariadb.sh did not start a server:\n"
                                  << own.log();
  auto db = NewMySQL(own.dsn());
  ASSERT_TRUE(db.has_value()) << db.error().text();
  auto store = NewMySQLAsyncTaskStore(*db);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  StartServer(*store);
  // This submission shows that the database worked before the stop, and it supplies a real task ID
  // for the query afterwards.
  Json first = Post("/api/v1/submitInferenceTaskAsync", R"({"resource":{"clusterId":"c"}})");
  ASSERT_EQ(first["code"], 200) << first.dump();

  ASSERT_TRUE(own.Stop()) << own.ErrorLog();

  auto health = Call(server->Port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"code":200,"message":"success","data":{"status":"UP"}})");
  Json submit = Post("/api/v1/submitInferenceTaskAsync", R"({"resource":{"clusterId":"c"}})");
  EXPECT_EQ(submit["code"], 500);
  // The check ends after "Error 200" so that different client error numbers pass, such as 2002 for
  // a failed connect or 2006 for a lost connection.
  EXPECT_TRUE(std::string(submit["message"]).starts_with("异步提交推理任务失败: Error 200"))
      << submit.dump();
  EXPECT_TRUE(submit["data"].is_null());
  Json query = Post("/api/v1/getInferenceTaskAsync",
                    R"({"task_id":")" + std::string(first["data"]["task_id"]) + R"("})");
  EXPECT_EQ(query["code"], 500);
  EXPECT_TRUE(std::string(query["message"]).starts_with("查询异步任务失败: Error 200"))
      << query.dump();
  // Asked again after the failed calls, to show that they did not bring the process down.
  EXPECT_EQ(Call(server->Port(), "GET", "/health").status, 200);
}

}  // namespace
}  // namespace orvalo
