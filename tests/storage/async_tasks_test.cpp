#include "storage/async_tasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "storage/async_task_store.h"
#include "storage/test_db.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;

InferenceSubmitTaskRequest SampleRequest() {
  InferenceSubmitTaskRequest r;
  r.Version = "v1";
  r.Description = "推理";
  r.Model.Path = "m/v1";
  r.CodeConfig_.GitUrl = "https://bob:tok3n@git.example/r.git";
  r.CodeConfig_.GitPassword = "pw-1";
  r.CodeConfig_.SshKey = "-----BEGIN KEY-----";
  r.CodeConfig_.GitBranch = "main";
  r.Resource.ClusterID = "c-1";
  r.Command = "serve.py";
  return r;
}

InferenceSubmitTaskResponse SampleReply(const std::string& jobSetID) {
  InferenceSubmitTaskResponse r;
  r.Code = 200;
  r.Data.TaskInfo.UserID = 42;
  Job job;
  job.LocalJobID = "1";
  job.Type = "QTX_Inference";
  job.OnlyCreate = true;
  r.Data.TaskInfo.JobSetInfo_.Jobs.push_back(job);
  r.Data.ResultInfo = {"1", jobSetID};
  return r;
}

// ---- the MySQL store and the life cycle against the real database ----

class AsyncTasksDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALO_REQUIRE_TEST_DSN();
    lock_ = std::make_unique<testdb::TableLock>(testdb::TestDSN());
    auto db = NewMySQL(testdb::TestDSN());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = *db;
    ASSERT_TRUE(db_->Exec(bg_, "DROP TABLE IF EXISTS inference_async_task", {}).has_value());
    auto store = NewMySQLAsyncTaskStore(db_);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    store_ = *store;
  }

  InferenceAsyncTaskStatusResponse Query(AsyncInferenceTasks& tasks, const std::string& id) {
    auto r = tasks.GetInferenceTaskAsync(bg_, id);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(InferenceAsyncTaskStatusResponse{});
  }

  ContextPtr bg_ = Context::Background();
  std::unique_ptr<testdb::TableLock> lock_;
  std::shared_ptr<MySQL> db_;
  std::shared_ptr<AsyncTaskStore> store_;
};

TEST_F(AsyncTasksDBTest, SchemaFileIsTheStatementTheStoreRuns) {
  std::ifstream in(std::string(ORVALO_SOURCE_DIR) + "/schema/inference_async_task.sql");
  ASSERT_TRUE(in.good());
  std::string line, text;
  while (std::getline(in, line)) {
    if (line.starts_with("--")) continue;
    text += line + "\n";
  }
  ASSERT_TRUE(text.ends_with(";\n"));
  text.erase(text.size() - 2, 1);  // the final ';' (a prepared statement takes none)
  EXPECT_EQ(text, kAsyncTaskTableSQL);

  // The table exists now; opening the store again leaves it alone.
  ASSERT_TRUE(db_->Exec(bg_,
                        "INSERT INTO inference_async_task (task_id, status, created_at, "
                        "updated_at) VALUES ('keep', 'PENDING', NOW(), NOW())",
                        {})
                  .has_value());
  ASSERT_TRUE(NewMySQLAsyncTaskStore(db_).has_value());
  auto row = store_->Get(bg_, "keep");
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->has_value());
}

TEST_F(AsyncTasksDBTest, StatementsKeepOrOverwriteAsDeclared) {
  ASSERT_TRUE(store_->Insert(bg_, "t1", SampleRequest(), "c-1").has_value());
  auto row = store_->Get(bg_, "t1");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->status, "PENDING");
  EXPECT_EQ((*row)->progress, "已接收");
  EXPECT_EQ((*row)->jobSetID, "");
  EXPECT_EQ((*row)->error, "");
  EXPECT_FALSE((*row)->resultJSON.has_value());

  ASSERT_TRUE(store_->Update(bg_, "t1", "COMPLETED", "完成", "js", "", R"({"code":200})"));
  ASSERT_TRUE(store_->Update(bg_, "t1", "FAILED", "执行异常", "", "late fault", std::nullopt));
  row = store_->Get(bg_, "t1");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->status, "FAILED");
  EXPECT_EQ((*row)->jobSetID, "");  // overwritten by every update
  EXPECT_EQ((*row)->error, "late fault");
  EXPECT_EQ((*row)->resultJSON, std::optional<std::string>(R"({"code":200})"));  // kept

  auto none = store_->Get(bg_, "missing");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(store_->Update(bg_, "missing", "RUNNING", "开始处理", "", "", std::nullopt));

  // Duplicate task ids are refused by the key.
  auto dup = store_->Insert(bg_, "t1", SampleRequest(), "c-1");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().text().find("Error 1062"), std::string::npos);
}

TEST_F(AsyncTasksDBTest, StoredRequestHasItsSecretsMasked) {
  ASSERT_TRUE(store_->Insert(bg_, "t2", SampleRequest(), "c-1").has_value());
  auto row = db_->QueryRow(bg_,
                           "SELECT request_json, cluster_id, created_at IS NOT NULL, "
                           "updated_at IS NOT NULL FROM inference_async_task WHERE task_id = ?",
                           {"t2"});
  ASSERT_TRUE(row.has_value() && row->has_value()) << (row ? "" : row.error().text());
  const std::string stored = *(**row)[0];
  EXPECT_EQ(stored.find("pw-1"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("BEGIN KEY"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("tok3n"), std::string::npos) << stored;
  Json j = Json::parse(stored);
  EXPECT_EQ(j["code_config"]["git_password"], "******");
  EXPECT_EQ(j["code_config"]["ssh_key"], "******");
  EXPECT_EQ(j["code_config"]["git_url"], "https://bob:******@git.example/r.git");
  EXPECT_EQ(j["code_config"]["git_branch"], "main");
  EXPECT_EQ(j["description"], "推理");
  EXPECT_TRUE(j["sub_model"].is_null());
  EXPECT_EQ(j["resource"]["createTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((**row)[1], std::optional<std::string>("c-1"));
  EXPECT_EQ((**row)[2], std::optional<std::string>("1"));
  EXPECT_EQ((**row)[3], std::optional<std::string>("1"));
}

TEST_F(AsyncTasksDBTest, CompletedTaskReadsItsResult) {
  std::vector<std::function<void()>> deferred;
  AsyncInferenceTasks::Options opts;
  opts.start = [&](std::function<void()> work) { deferred.push_back(std::move(work)); };
  InferenceSubmitTaskRequest seen;
  AsyncInferenceTasks tasks(
      store_,
      [&](const ContextPtr& ctx, const AuthData& auth, InferenceSubmitTaskRequest& req,
          const std::string& cluster) {
        EXPECT_FALSE(ctx->Done());
        EXPECT_EQ(auth.Token, "tok");
        EXPECT_EQ(cluster, "c-1");
        seen = req;
        return Result<InferenceSubmitTaskResponse>(SampleReply("js-42"));
      },
      opts);
  AuthData auth;
  auth.Token = "tok";
  auto [reqCtx, cancel] = Context::WithCancel(Context::Background());
  auto id = tasks.SubmitInferenceTaskAsync(reqCtx, auth, SampleRequest(), "c-1");
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_TRUE(std::regex_match(*id, std::regex("inf_[0-9]{13}_[0-9]+"))) << *id;
  cancel();  // the client is gone: the task goes on

  EXPECT_EQ(ToJsonText(Query(tasks, *id)), R"({"code":200,"msg":"","data":{"task_id":")" + *id +
                                               R"(","status":"PENDING","progress":"已接收"}})");

  ::testing::internal::CaptureStdout();
  ASSERT_EQ(deferred.size(), 1u);
  deferred[0]();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "异步推理任务[" + *id + "] 已完成，JobSetID=js-42\n");
  EXPECT_EQ(seen.CodeConfig_.GitPassword, "pw-1");  // the task works on the real record

  InferenceAsyncTaskStatusResponse done = Query(tasks, *id);
  EXPECT_EQ(done.Data.Status, "COMPLETED");
  EXPECT_EQ(done.Data.Progress, "完成");
  EXPECT_EQ(done.Data.JobSetID, "js-42");
  ASSERT_TRUE(done.Data.Result.has_value());
  EXPECT_EQ(done.Data.Result->Data.ResultInfo.JobSetID, done.Data.JobSetID);
  EXPECT_EQ(ToJsonText(*done.Data.Result), ToJsonText(SampleReply("js-42")));
  EXPECT_FALSE(ToJson(done)["data"].contains("error"));

  // A stored result that no longer decodes is left out; the query still answers 200.
  ASSERT_TRUE(db_->Exec(bg_,
                        "UPDATE inference_async_task SET result_json = '{broken' "
                        "WHERE task_id = ?",
                        {*id})
                  .has_value());
  InferenceAsyncTaskStatusResponse broken = Query(tasks, *id);
  EXPECT_EQ(broken.Code, 200);
  EXPECT_FALSE(broken.Data.Result.has_value());
}

TEST_F(AsyncTasksDBTest, RunningTaskShowsRunningThenFailure) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  AsyncInferenceTasks tasks(store_, [&](const ContextPtr&, const AuthData&,
                                        InferenceSubmitTaskRequest&, const std::string&) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return Result<InferenceSubmitTaskResponse>(
        std::unexpected(Error("准备代码失败: git clone failed")));
  });
  auto id = tasks.SubmitInferenceTaskAsync(bg_, AuthData{}, SampleRequest(), "c-1");
  ASSERT_TRUE(id.has_value());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
  }
  EXPECT_EQ(ToJsonText(Query(tasks, *id).Data),
            R"({"task_id":")" + *id + R"(","status":"RUNNING","progress":"开始处理"})");
  ::testing::internal::CaptureStdout();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  tasks.WaitIdle();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "异步推理任务[" + *id + "] 执行失败: 准备代码失败: git clone failed\n");
  EXPECT_EQ(
      ToJsonText(Query(tasks, *id).Data),
      R"({"task_id":")" + *id +
          R"(","status":"FAILED","progress":"执行失败","error":"准备代码失败: git clone failed"})");
}

TEST_F(AsyncTasksDBTest, FaultInTheTaskIsCaughtAndRecorded) {
  AsyncInferenceTasks tasks(store_,
                            [&](const ContextPtr&, const AuthData&, InferenceSubmitTaskRequest&,
                                const std::string&) -> Result<InferenceSubmitTaskResponse> {
                              throw std::runtime_error("kaput");
                            });
  ::testing::internal::CaptureStdout();
  auto id = tasks.SubmitInferenceTaskAsync(bg_, AuthData{}, SampleRequest(), "c-1");
  ASSERT_TRUE(id.has_value());
  tasks.WaitIdle();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string text = "异步推理任务[" + *id + "] 发生 panic: kaput";
  EXPECT_EQ(out, text + "\n");
  auto state = Query(tasks, *id);
  EXPECT_EQ(state.Data.Status, "FAILED");
  EXPECT_EQ(state.Data.Progress, "执行异常");
  EXPECT_EQ(state.Data.Error, text);
}

TEST_F(AsyncTasksDBTest, TaskThatCannotStartIsMarkedFailedAndStillAnswered) {
  AsyncInferenceTasks::Options opts;
  opts.start = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  bool ran = false;
  AsyncInferenceTasks tasks(
      store_,
      [&](const ContextPtr&, const AuthData&, InferenceSubmitTaskRequest&, const std::string&) {
        ran = true;
        return Result<InferenceSubmitTaskResponse>(SampleReply("x"));
      },
      opts);
  ::testing::internal::CaptureStdout();
  auto id = tasks.SubmitInferenceTaskAsync(bg_, AuthData{}, SampleRequest(), "c-1");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(id.has_value()) << id.error().text();
  auto state = Query(tasks, *id);
  EXPECT_EQ(state.Data.Status, "FAILED");
  EXPECT_EQ(state.Data.Progress, "执行异常");
  EXPECT_TRUE(state.Data.Error.starts_with("异步推理任务[" + *id + "] 启动失败: thread"))
      << state.Data.Error;
  EXPECT_NE(out.find("启动失败"), std::string::npos);
  EXPECT_FALSE(ran);
  tasks.WaitIdle();  // nothing is left counted as running
}

TEST_F(AsyncTasksDBTest, UnknownTaskIsCode404) {
  AsyncInferenceTasks tasks(store_, nullptr);
  EXPECT_EQ(ToJsonText(Query(tasks, "nope")),
            R"({"code":404,"msg":"task_id not found","data":{"task_id":"nope","status":""}})");
}

TEST(AsyncTaskStoreRights, UserWithoutCreateRightGetsAClearMessage) {
  ORVALO_REQUIRE_TEST_DSN();
  const char* sock = std::getenv("ORVALO_MARIADB_SOCKET");
  if (sock == nullptr || ::geteuid() != 0) {
    GTEST_SKIP() << "needs the test server's root socket (ORVALO_MARIADB_SOCKET, run as root) "
                    "to create a restricted user";
  }
  testdb::TableLock lock(testdb::TestDSN());
  ContextPtr bg = Context::Background();
  auto root = NewMySQL(std::string("root@unix(") + sock + ")/orvalo_test");
  ASSERT_TRUE(root.has_value()) << root.error().text();
  std::string dsn = testdb::TestDSN();
  std::string addr = dsn.substr(dsn.find("@tcp("));
  for (const char* sql : {"DROP USER IF EXISTS 'ro'@'127.0.0.1'",
                          "CREATE USER 'ro'@'127.0.0.1' IDENTIFIED BY 'ro-pass'",
                          "GRANT SELECT, INSERT, UPDATE ON orvalo_test.* TO 'ro'@'127.0.0.1'",
                          "DROP TABLE IF EXISTS inference_async_task"}) {
    auto r = (*root)->Exec(bg, sql, {});
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  }
  auto ro = NewMySQL("ro:ro-pass" + addr);
  ASSERT_TRUE(ro.has_value()) << ro.error().text();
  auto refused = NewMySQLAsyncTaskStore(*ro);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find(
                "table inference_async_task does not exist and cannot be created by this "
                "database user (create it with schema/inference_async_task.sql): Error 1142"),
            std::string::npos)
      << refused.error().text();

  // Created by someone who may: the restricted user can then use it.
  ASSERT_TRUE((*root)->Exec(bg, kAsyncTaskTableSQL, {}).has_value());
  auto store = NewMySQLAsyncTaskStore(*ro);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_TRUE((*store)->Insert(bg, "ro-1", SampleRequest(), "c").has_value());
  (void)(*root)->Exec(bg, "DROP USER IF EXISTS 'ro'@'127.0.0.1'", {});
}

// ---- paths that need a failing store ----

class FakeStore : public AsyncTaskStore {
 public:
  std::function<Status(const std::string& status)> update = [](const std::string&) {
    return Status();
  };
  Status insertResult;
  std::vector<std::string> updates;

  Status Insert(const ContextPtr&, const std::string&, const InferenceSubmitTaskRequest&,
                const std::string&) override {
    return insertResult;
  }
  Status Update(const ContextPtr&, const std::string&, const std::string& status,
                const std::string& progress, const std::string&, const std::string&,
                const std::optional<std::string>&) override {
    std::lock_guard lk(mu_);
    updates.push_back(status + "/" + progress);
    return update(status);
  }
  Result<std::optional<AsyncTaskRow>> Get(const ContextPtr&, const std::string&) override {
    return Fail("not used");
  }

 private:
  std::mutex mu_;
};

struct UpdateFailureCase {
  const char* failingStatus;  // refused twice, then stored
  bool submitFails;
  std::vector<std::string> printed;  // each after "异步推理任务[<id>] "
  std::vector<std::string> updates;
};

TEST(AsyncTasksFailingStore, FailedUpdatesArePrintedAndTriedAgainUntilStored) {
  const UpdateFailureCase cases[] = {
      {"RUNNING",
       false,
       {"更新状态为 RUNNING 失败: db down", "第 2 次重试后已更新状态为 RUNNING",
        "已完成，JobSetID=js"},
       {"RUNNING/开始处理", "RUNNING/开始处理", "RUNNING/开始处理", "COMPLETED/完成"}},
      {"COMPLETED",
       false,
       {"更新状态为 COMPLETED 失败: db down", "第 2 次重试后已更新状态为 COMPLETED",
        "已完成，JobSetID=js"},
       {"RUNNING/开始处理", "COMPLETED/完成", "COMPLETED/完成", "COMPLETED/完成"}},
      {"FAILED",
       true,
       {"更新状态为 FAILED 失败: db down, 原始错误: boom", "第 2 次重试后已更新状态为 FAILED",
        "执行失败: boom"},
       {"RUNNING/开始处理", "FAILED/执行失败", "FAILED/执行失败", "FAILED/执行失败"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failingStatus);
    auto store = std::make_shared<FakeStore>();
    int refusals = 0;
    store->update = [&](const std::string& status) -> Status {
      if (status == c.failingStatus && refusals < 2) {
        refusals++;
        return Fail("db down");
      }
      return Ok();
    };
    bool ran = false;
    std::vector<int> waits;  // the failure counts the waits were asked for
    AsyncInferenceTasks::Options opts;
    opts.retryDelay = [&](int failures) {
      waits.push_back(failures);
      return 1ms;
    };
    AsyncInferenceTasks tasks(
        store,
        [&](const ContextPtr&, const AuthData&, InferenceSubmitTaskRequest&, const std::string&) {
          ran = true;
          if (c.submitFails) {
            return Result<InferenceSubmitTaskResponse>(std::unexpected(Error("boom")));
          }
          return Result<InferenceSubmitTaskResponse>(SampleReply("js"));
        },
        opts);
    ::testing::internal::CaptureStdout();
    auto id =
        tasks.SubmitInferenceTaskAsync(Context::Background(), AuthData{}, SampleRequest(), "c");
    ASSERT_TRUE(id.has_value());
    tasks.WaitIdle();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string want;
    for (const auto& line : c.printed) want += "异步推理任务[" + *id + "] " + line + "\n";
    EXPECT_EQ(out, want);
    EXPECT_EQ(store->updates, c.updates);
    EXPECT_EQ(waits, (std::vector<int>{1, 2}));
    // The submission runs once its start is stored, also when that took several tries.
    EXPECT_TRUE(ran);
  }
}

TEST(AsyncTasksFailingStore, RetryWaitsDoubleFromOneSecondUpToTen) {
  std::vector<long> waits;
  for (int failures = 1; failures <= 7; failures++) {
    waits.push_back(asyncUpdateRetryDelay(failures).count());
  }
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 10000, 10000, 10000}));
}

TEST(AsyncTasksFailingStore, InsertFailureIsReturnedUnchangedAndNothingRuns) {
  auto store = std::make_shared<FakeStore>();
  store->insertResult = Fail("Error 1146 (42S02): Table 'x.inference_async_task' doesn't exist");
  bool started = false;
  AsyncInferenceTasks::Options opts;
  opts.start = [&](std::function<void()>) { started = true; };
  AsyncInferenceTasks tasks(store, nullptr, opts);
  auto id = tasks.SubmitInferenceTaskAsync(Context::Background(), AuthData{}, SampleRequest(), "c");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text(), "Error 1146 (42S02): Table 'x.inference_async_task' doesn't exist");
  EXPECT_FALSE(started);
  EXPECT_TRUE(store->updates.empty());
}

TEST(AsyncTasksNoStore, BothOperationsNeedTheDatabase) {
  AsyncInferenceTasks tasks(nullptr, nullptr);
  auto id = tasks.SubmitInferenceTaskAsync(Context::Background(), AuthData{}, SampleRequest(), "c");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text(), "mysql 未初始化：请配置 mysqlDsn");
  auto q = tasks.GetInferenceTaskAsync(Context::Background(), "x");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().text(), "mysql 未初始化：请配置 mysqlDsn");
}

TEST(AsyncTaskID, CountsUpWithinTheProcess) {
  std::string a = newAsyncTaskID(1718000000000);
  std::string b = newAsyncTaskID(1718000000000);
  ASSERT_TRUE(a.starts_with("inf_1718000000000_"));
  ASSERT_TRUE(b.starts_with("inf_1718000000000_"));
  uint64_t na = std::stoull(a.substr(18)), nb = std::stoull(b.substr(18));
  EXPECT_EQ(nb, na + 1);
}

}  // namespace
}  // namespace orvalo

namespace orvalo {
namespace {

TEST(AsyncTasksWorkers, AtMostMaxWorkersRunAndTheRestWaitInOrder) {
  auto store = std::make_shared<FakeStore>();
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool release = false;
  std::vector<std::string> order;
  AsyncInferenceTasks::Options opts;
  opts.maxWorkers = 2;
  AsyncInferenceTasks tasks(
      store,
      [&](const ContextPtr&, const AuthData&, InferenceSubmitTaskRequest& req,
          const std::string&) {
        std::unique_lock lk(mu);
        order.push_back(req.Description);
        most = std::max(most, ++inside);
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        inside--;
        return Result<InferenceSubmitTaskResponse>(SampleReply("js"));
      },
      opts);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 6; i++) {
    InferenceSubmitTaskRequest req = SampleRequest();
    req.Description = "t" + std::to_string(i);
    ASSERT_TRUE(tasks.SubmitInferenceTaskAsync(Context::Background(), AuthData{}, req, "c"));
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside == 2; }));
    release = true;
    cv.notify_all();
  }
  tasks.WaitIdle();
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(most, 2);
  ASSERT_EQ(order.size(), 6u);
  // Two workers take the queue from its front: each task starts at most one place away
  // from its submission order.
  for (int i = 0; i < 6; i++) {
    auto at = std::find(order.begin(), order.end(), "t" + std::to_string(i)) - order.begin();
    EXPECT_LE(std::abs(at - i), 1) << "t" << i << " started at position " << at;
  }
  EXPECT_EQ(std::count(store->updates.begin(), store->updates.end(), "COMPLETED/完成"), 6);
}

TEST(AsyncTasksWorkers, WorkerCountComesFromTheEnvironmentWhenItIsAWholeNumber) {
  struct Case {
    const char* value;
    int workers;
  };
  for (const Case& c : {Case{nullptr, kDefaultAsyncWorkers}, Case{"", kDefaultAsyncWorkers},
                        Case{"3", 3}, Case{"0", kDefaultAsyncWorkers},
                        Case{"-2", kDefaultAsyncWorkers}, Case{"4x", kDefaultAsyncWorkers},
                        Case{"99999", kDefaultAsyncWorkers}}) {
    if (c.value == nullptr) {
      ::unsetenv("ORVALO_ASYNC_WORKERS");
    } else {
      ::setenv("ORVALO_ASYNC_WORKERS", c.value, 1);
    }
    EXPECT_EQ(asyncWorkersFromEnv(), c.workers) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("ORVALO_ASYNC_WORKERS");
}

}  // namespace
}  // namespace orvalo
