// The scheduler of asynchronous tasks against the real database: submissions that only
// record, workers that claim, the task life cycle and its printed lines, reclaimed tasks,
// credentials kept in one replica's memory, the graceful release and lost leases. The
// synchronous submission is a function of the test. The paths of a failing store are in
// async_task_scheduler_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "service/inference/async_task_scheduler.h"
#include "service/scheduler_test_util.h"
#include "storage/async_task_store.h"
#include "storage/test_db.h"
#include "testing/output_capture.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;
using namespace scheduler_test;

// ---- against the real database ----

class SchedulerDBTest : public testdb::FreshTaskTableTest {
 protected:
  void SetUp() override {
    FreshTaskTableTest::SetUp();
    if (Unready()) return;
    auto store = NewMySQLAsyncTaskStore(db_);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    store_ = *store;
  }

  InferenceAsyncTaskStatusResponse Query(AsyncTaskScheduler& tasks, const std::string& id) {
    auto r = tasks.Get(bg_, id);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(InferenceAsyncTaskStatusResponse{});
  }
  std::string Column(const std::string& id, const std::string& column) {
    auto row = db_->QueryRow(
        bg_, "SELECT CAST(" + column + " AS CHAR) FROM inference_async_task WHERE task_id = ?",
        {id});
    EXPECT_TRUE(row.has_value()) << row.error().text();
    if (!row || !row->has_value() || !(**row)[0]) return "NULL";
    return *(**row)[0];
  }
  // Polls the row until its status is `status` (at most 20 s); whether it got there.
  bool WaitStatus(const std::string& id, const std::string& status) {
    for (int i = 0; i < 2000; i++) {
      if (Column(id, "status") == status) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Polls until the database's clock is past `at` (at most 20 s: a failure detector, not a
  // pause); whether it got there. Leases are timed on that clock.
  bool WaitPast(const std::string& at) {
    for (int i = 0; i < 2000; i++) {
      auto row = db_->QueryRow(bg_, "SELECT NOW(3) > ?", {at});
      EXPECT_TRUE(row.has_value()) << row.error().text();
      if (row && row->has_value() && (**row)[0] && *(**row)[0] == "1") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Sql(const std::string& sql, const std::vector<SQLValue>& params) {
    auto r = db_->Exec(bg_, sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  }

  std::shared_ptr<AsyncTaskStore> store_;
};

TEST_F(SchedulerDBTest, SubmissionOnlyRecordsAndAWorkerOfAnyReplicaRunsIt) {
  bool ran = false;
  AsyncTaskScheduler front(
      store_,
      [&](auto&&...) {
        ran = true;
        return Result<InferenceSubmitTaskResponse>(SampleReply("x"));
      },
      Opts(1, /*start=*/false));
  auto [reqCtx, cancel] = Context::WithCancel(Context::Background());
  auto id = front.Submit(reqCtx, SampleRequest(), "c-1");
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_TRUE(std::regex_match(*id, std::regex("inf_[0-9]{13}_[0-9a-f]{16}"))) << *id;
  cancel();  // the client is gone: the task is recorded all the same
  EXPECT_EQ(ToJsonText(Query(front, *id)), R"({"code":200,"msg":"","data":{"task_id":")" + *id +
                                               R"(","status":"PENDING","progress":"已接收"}})");
  EXPECT_FALSE(ran);

  InferenceSubmitTaskRequest seen;
  std::string seenCluster;
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  {
    AsyncTaskScheduler worker(
        store_,
        [&](const ContextPtr& ctx, InferenceSubmitTaskRequest& req, const std::string& cluster,
            const BeforeSubmit& beforeSubmit) -> Result<InferenceSubmitTaskResponse> {
          EXPECT_FALSE(ctx->Done());
          seen = req;
          seenCluster = cluster;
          if (Status st = beforeSubmit(BindResultSet{.BindCodeID = 5, .BindModelID = 6}); !st) {
            return Fail(st.error());
          }
          return SampleReply("js-42");
        },
        Opts(2));
    ASSERT_TRUE(WaitStatus(*id, "COMPLETED"));
    worker.WaitIdle(10s);
  }
  std::string out = capturedOut.Take();
  EXPECT_EQ(out, "异步推理任务[" + *id + "] 已完成，JobSetID=js-42\n");
  EXPECT_EQ(seen.Description, "推理");  // read back from the stored request
  EXPECT_EQ(seen.CodeConfig_.GitUrl, "https://git.example/r.git");
  EXPECT_EQ(seenCluster, "c-1");

  InferenceAsyncTaskStatusResponse done = Query(front, *id);
  EXPECT_EQ(done.Data.Status, "COMPLETED");
  EXPECT_EQ(done.Data.Progress, "完成");
  EXPECT_EQ(done.Data.JobSetID, "js-42");
  ASSERT_TRUE(done.Data.Result.has_value());
  EXPECT_EQ(ToJsonText(*done.Data.Result), ToJsonText(SampleReply("js-42")));
  EXPECT_FALSE(ToJson(done)["data"].contains("error"));
  EXPECT_EQ(Column(*id, "claim_attempt"), "1");
  EXPECT_EQ(Column(*id, "claim_token"), "NULL");

  // A stored result that no longer decodes is left out; the query still answers 200.
  Sql("UPDATE inference_async_task SET result_json = '{broken' WHERE task_id = ?", {*id});
  InferenceAsyncTaskStatusResponse broken = Query(front, *id);
  EXPECT_EQ(broken.Code, 200);
  EXPECT_FALSE(broken.Data.Result.has_value());
}

TEST_F(SchedulerDBTest, RunningTaskShowsRunningThenFailure) {
  Gate gate;
  AsyncTaskScheduler tasks(
      store_,
      [&](const ContextPtr& ctx, InferenceSubmitTaskRequest&, const std::string&,
          const BeforeSubmit&) -> Result<InferenceSubmitTaskResponse> {
        gate.Enter();
        gate.Hold(ctx);
        return Fail("准备代码失败: git clone failed");
      },
      Opts(1));
  auto id = tasks.Submit(bg_, SampleRequest(), "c-1");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_EQ(ToJsonText(Query(tasks, *id).Data),
            R"({"task_id":")" + *id + R"(","status":"RUNNING","progress":"开始处理"})");
  EXPECT_EQ(Column(*id, "claim_stage"), "preparing");
  EXPECT_EQ(Column(*id, "claim_owner"), tasks.replicaID());
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  gate.Open();
  ASSERT_TRUE(WaitStatus(*id, "FAILED"));
  tasks.WaitIdle(10s);
  std::string out = capturedOut.Take();
  EXPECT_EQ(out, "异步推理任务[" + *id + "] 执行失败: 准备代码失败: git clone failed\n");
  EXPECT_EQ(
      ToJsonText(Query(tasks, *id).Data),
      R"({"task_id":")" + *id +
          R"(","status":"FAILED","progress":"执行失败","error":"准备代码失败: git clone failed"})");
}

TEST_F(SchedulerDBTest, FaultInTheTaskIsCaughtAndRecorded) {
  AsyncTaskScheduler tasks(
      store_,
      [&](auto&&...) -> Result<InferenceSubmitTaskResponse> { throw std::runtime_error("kaput"); },
      Opts(1));
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  auto id = tasks.Submit(bg_, SampleRequest(), "c-1");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(WaitStatus(*id, "FAILED"));
  tasks.WaitIdle(10s);
  std::string out = capturedOut.Take();
  std::string text = "异步推理任务[" + *id + "] 发生 panic: kaput";
  EXPECT_EQ(out, text + "\n");
  auto state = Query(tasks, *id);
  EXPECT_EQ(state.Data.Progress, "执行异常");
  EXPECT_EQ(state.Data.Error, text);
}

TEST_F(SchedulerDBTest, UnknownTaskIsCode404) {
  AsyncTaskScheduler tasks(store_, nullptr, Opts(1, false));
  EXPECT_EQ(ToJsonText(Query(tasks, "nope")),
            R"({"code":404,"msg":"task_id not found","data":{"task_id":"nope","status":""}})");
}

// A row left by a replica that died: how it was left, and what the next claim makes of it.
struct ReclaimCase {
  const char* name;
  const char* status;
  const char* stage;  // NULL: none
  int attempts;
  const char* holder;  // secret_holder, or NULL
  bool runs;           // run again from the start (and complete)
  const char* error;  // otherwise the start of the FAILED row's error, after "异步推理任务[id] "
};

TEST_F(SchedulerDBTest, ReclaimedTasksRunAgainFromTheStartUnlessTheyMayHaveBeenSubmitted) {
  const ReclaimCase cases[] = {
      {"preparing", "RUNNING", "preparing", 1, nullptr, true, nullptr},
      {"released earlier", "PENDING", nullptr, 2, nullptr, true, nullptr},
      {"submitting", "RUNNING", "submitting", 1, nullptr, false,
       "interrupted during submission: replica dead-replica stopped after it began submitting "
       "the job set and before it recorded the job set's id (cluster c-1, code binding 5"},
      {"left RUNNING by an old process", "RUNNING", nullptr, 0, nullptr, false,
       "interrupted during submission: replica dead-replica stopped"},
      {"third attempt", "RUNNING", "preparing", 3, nullptr, false,
       "interrupted 3 times (last on replica dead-replica); not tried again"},
      {"credentials on the dead replica", "RUNNING", "preparing", 1, "dead-replica", false,
       "interrupted: replica dead-replica received it with credentials that are kept only in "
       "that replica's memory"},
      {"credentials, never started", "PENDING", nullptr, 0, "dead-replica", false,
       "interrupted: replica dead-replica received it with credentials"},
  };
  std::mutex mu;
  std::set<std::string> ran;
  AsyncTaskScheduler front(store_, nullptr, Opts(1, false));
  std::vector<std::string> ids;
  for (const ReclaimCase& c : cases) {
    auto id = front.Submit(bg_, SampleRequest(), "c-1");
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
    Sql("UPDATE inference_async_task SET status = ?, claim_stage = ?, claim_attempt = ?, "
        "secret_holder = ?, claim_owner = 'dead-replica', claim_token = 'dead-token', "
        "claim_expires_at = NOW(3) - INTERVAL 1 SECOND, claim_detail = ? WHERE task_id = ?",
        {c.status, c.stage ? SQLValue(c.stage) : std::nullopt, std::to_string(c.attempts),
         c.holder ? SQLValue(c.holder) : std::nullopt,
         std::string(c.stage && std::string(c.stage) == "submitting"
                         ? "cluster c-1, code binding 5, model binding 6"
                         : ""),
         *id});
  }
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  {
    AsyncTaskScheduler tasks(
        store_,
        [&](const ContextPtr&, InferenceSubmitTaskRequest& req, const std::string&,
            const BeforeSubmit& beforeSubmit) -> Result<InferenceSubmitTaskResponse> {
          (void)req;
          if (Status st = beforeSubmit(BindResultSet{}); !st) return Fail(st.error());
          return SampleReply("js");
        },
        Opts(2));
    for (size_t i = 0; i < ids.size(); i++) {
      SCOPED_TRACE(cases[i].name);
      std::string want = cases[i].runs ? "COMPLETED" : "FAILED";
      ASSERT_TRUE(WaitStatus(ids[i], want)) << Column(ids[i], "status");
    }
    tasks.WaitIdle(10s);
  }
  std::string out = capturedOut.Take();
  for (size_t i = 0; i < ids.size(); i++) {
    const ReclaimCase& c = cases[i];
    SCOPED_TRACE(c.name);
    auto state = Query(front, ids[i]);
    if (c.runs) {
      EXPECT_EQ(state.Data.JobSetID, "js");
      EXPECT_EQ(Column(ids[i], "claim_attempt"), std::to_string(c.attempts + 1));
    } else {
      EXPECT_EQ(state.Data.Progress, "执行异常");
      std::string prefix = "异步推理任务[" + ids[i] + "] " + c.error;
      EXPECT_TRUE(state.Data.Error.starts_with(prefix)) << state.Data.Error;
      EXPECT_NE(out.find(prefix), std::string::npos) << out;
      EXPECT_EQ(Column(ids[i], "claim_attempt"), std::to_string(c.attempts));  // not run
    }
  }
}

// A task with credentials waits PENDING, held by the replica that keeps them, longer than
// one lease: the live holder renews its hold, so an idle second replica passes it over (and
// takes a later task) instead of failing it as abandoned; the holder then runs it.
TEST_F(SchedulerDBTest, CredentialsStayInTheReceivingReplicasMemoryAndItRunsTheTask) {
  InferenceSubmitTaskRequest seen;
  Gate gate;
  AsyncTaskScheduler::Options holderOpts = Opts(1);
  holderOpts.leaseSeconds = 3;  // a heartbeat every second
  AsyncTaskScheduler holder(
      store_,
      [&](const ContextPtr& ctx, InferenceSubmitTaskRequest& req, const std::string&,
          const BeforeSubmit&) -> Result<InferenceSubmitTaskResponse> {
        gate.Enter();
        gate.Hold(ctx);
        seen = req;
        return SampleReply("js-s");
      },
      holderOpts);
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{gate};
  // The holder's one worker is busy with a first task, so the secret one waits PENDING.
  auto first = holder.Submit(bg_, SampleRequest(), "c-1");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(gate.WaitEntered(1));
  auto id = holder.Submit(bg_, SecretRequest(), "c-1");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(Column(*id, "secret_holder"), holder.replicaID());
  EXPECT_EQ(Column(*id, "request_json").find("tok3n"), std::string::npos);
  EXPECT_EQ(Column(*id, "request_json").find("pw-1"), std::string::npos);
  const std::string firstHold = Column(*id, "claim_expires_at");
  ASSERT_TRUE(WaitPast(firstHold));

  // Another replica, idle, on the same table, with one worker that takes the queue in order:
  // once it has run a task queued after the secret one, it has passed the secret one over.
  std::mutex mu;
  std::vector<std::string> otherRan;
  AsyncTaskScheduler other(
      store_,
      [&](const ContextPtr&, InferenceSubmitTaskRequest& req, const std::string&,
          const BeforeSubmit&) {
        std::lock_guard lk(mu);
        otherRan.push_back(req.CodeConfig_.GitUrl);
        return Result<InferenceSubmitTaskResponse>(SampleReply("x"));
      },
      Opts(1));
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  auto later = other.Submit(bg_, SampleRequest(), "c-1");
  ASSERT_TRUE(later.has_value());
  ASSERT_TRUE(WaitStatus(*later, "COMPLETED"));
  // Else the task has ended and waiting for it to complete would only take time.
  ASSERT_EQ(Column(*id, "status"), "PENDING");
  EXPECT_EQ(Column(*id, "claim_owner"), holder.replicaID());
  EXPECT_GT(Column(*id, "claim_expires_at"), firstHold);
  gate.Open();
  ASSERT_TRUE(WaitStatus(*id, "COMPLETED"));
  holder.WaitIdle(10s);
  (void)capturedOut.Take();
  EXPECT_EQ(seen.CodeConfig_.GitUrl, "https://bob:tok3n@git.example/r.git");
  EXPECT_EQ(seen.CodeConfig_.GitPassword, "pw-1");
  EXPECT_EQ(Column(*id, "secret_holder"), "NULL");
  std::lock_guard lk(mu);
  EXPECT_EQ(otherRan, std::vector<std::string>{SampleRequest().CodeConfig_.GitUrl});
}

// A task held here for its credentials that another replica cancels while it waits: the
// holder drops the credentials at a heartbeat instead of keeping them until it exits.
TEST_F(SchedulerDBTest, CredentialsOfATaskCancelledOnAnotherReplicaAreDropped) {
  Gate gate;
  auto run = [&](const ContextPtr& ctx, InferenceSubmitTaskRequest&, const std::string&,
                 const BeforeSubmit&) -> Result<InferenceSubmitTaskResponse> {
    gate.Enter();
    if (!gate.Hold(ctx)) return Fail(ctx->Err());
    return SampleReply("js");
  };
  AsyncTaskScheduler::Options o = Opts(1);
  o.leaseSeconds = 3;  // a heartbeat every second
  AsyncTaskScheduler holder(store_, run, o);
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{gate};
  // The holder's one worker is busy, so the task with credentials waits PENDING.
  auto busy = holder.Submit(bg_, SampleRequest(), "c-1");
  ASSERT_TRUE(busy.has_value());
  ASSERT_TRUE(gate.WaitEntered(1));
  auto id = holder.Submit(bg_, SecretRequest(), "c-1");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(holder.CredentialsKept(), 1);

  AsyncTaskScheduler other(store_, run, Opts(1, /*start=*/false));
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  auto cancelled = other.Cancel(bg_, *id);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text();
  EXPECT_EQ(cancelled->Data.Status, kStatusCancelled);
  // A bounded wait for the holder's heartbeat (a failure detector, not a pause).
  bool dropped = false;
  for (int i = 0; i < 1000 && !dropped; i++) {
    dropped = holder.CredentialsKept() == 0;
    if (!dropped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dropped);
  gate.Open();
  EXPECT_TRUE(WaitStatus(*busy, "COMPLETED"));
  holder.WaitIdle(10s);
  (void)capturedOut.Take();
  EXPECT_EQ(Column(*id, "status"), "CANCELLED");
}

TEST_F(SchedulerDBTest, GracefulStopGivesPreparingTasksBackAndWaitsForSubmittingOnes) {
  Gate preparing, submitting;
  std::atomic<int> wroteAfterRelease{0};
  auto a = std::make_unique<AsyncTaskScheduler>(
      store_,
      [&](const ContextPtr& ctx, InferenceSubmitTaskRequest& req, const std::string&,
          const BeforeSubmit& beforeSubmit) -> Result<InferenceSubmitTaskResponse> {
        if (req.Description == "prep") {
          preparing.Enter();
          if (!preparing.Hold(ctx)) return Fail(ctx->Err());  // cancelled by the release
          wroteAfterRelease++;
          return SampleReply("never");
        }
        if (Status st = beforeSubmit(BindResultSet{.BindCodeID = 1}); !st) return Fail(st.error());
        submitting.Enter();
        submitting.Hold(nullptr);  // a submission in flight is not cut short
        return SampleReply("js-sub");
      },
      Opts(3));
  InferenceSubmitTaskRequest prep = SampleRequest(), sub = SampleRequest();
  prep.Description = "prep";
  sub.Description = "sub";
  auto prepID = a->Submit(bg_, prep, "c-1");
  auto subID = a->Submit(bg_, sub, "c-1");
  auto secretID = std::optional<std::string>();
  ASSERT_TRUE(prepID && subID);
  ASSERT_TRUE(preparing.WaitEntered(1));
  ASSERT_TRUE(submitting.WaitEntered(1));
  EXPECT_EQ(Column(*subID, "claim_stage"), "submitting");

  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  a->StopClaiming();
  // Submitted while stopping, with credentials only this replica knows: it cannot be run
  // elsewhere and ends FAILED (resubmit); without, it waits for another replica.
  auto secret = a->Submit(bg_, SecretRequest(), "c-1");
  auto plain = a->Submit(bg_, SampleRequest(), "c-1");
  ASSERT_TRUE(secret && plain);
  EXPECT_FALSE(a->WaitIdle(50ms));
  AsyncTaskScheduler::Released released;
  std::thread stopper([&] { released = a->ReleaseAll(20s); });
  ASSERT_TRUE(WaitStatus(*prepID, "PENDING"));
  EXPECT_EQ(Column(*subID, "status"), "RUNNING");
  submitting.Open();
  stopper.join();
  std::string out = capturedOut.Take();
  EXPECT_EQ(released.requeued, 1);
  // (The secret task is ended by the release, or at once by a worker whose claim was in
  // flight when the stop began.)
  EXPECT_LE(released.failed, 1);
  EXPECT_EQ(released.unfinished, 0);
  EXPECT_EQ(Column(*subID, "status"), "COMPLETED");
  EXPECT_EQ(Column(*prepID, "claim_attempt"), "0");  // a release is no attempt
  EXPECT_EQ(Column(*secret, "status"), "FAILED");
  EXPECT_NE(Column(*secret, "error").find("resubmit the task"), std::string::npos);
  EXPECT_EQ(Column(*plain, "status"), "PENDING");
  EXPECT_NE(out.find("异步推理任务[" + *prepID + "] 已交还队列"), std::string::npos) << out;
  a.reset();
  EXPECT_EQ(wroteAfterRelease, 0);

  // Another replica takes the given-back tasks up at once.
  testing::OutputCapture capturedByB(testing::OutputCapture::kStdout);
  AsyncTaskScheduler b(
      store_, [&](auto&&...) { return Result<InferenceSubmitTaskResponse>(SampleReply("js-b")); },
      Opts(2));
  ASSERT_TRUE(WaitStatus(*prepID, "COMPLETED"));
  ASSERT_TRUE(WaitStatus(*plain, "COMPLETED"));
  b.WaitIdle(10s);
  (void)capturedByB.Take();
}

TEST_F(SchedulerDBTest, WorkerWhoseClaimWasTakenOverStopsAndWritesNothing) {
  Gate gate;
  std::atomic<bool> cancelled{false};
  AsyncTaskScheduler::Options o = Opts(1);
  o.leaseSeconds = 3;  // a heartbeat every second
  AsyncTaskScheduler tasks(
      store_,
      [&](const ContextPtr& ctx, InferenceSubmitTaskRequest&, const std::string&,
          const BeforeSubmit& beforeSubmit) -> Result<InferenceSubmitTaskResponse> {
        gate.Enter();
        if (!gate.Hold(ctx)) cancelled = true;
        if (Status st = beforeSubmit(BindResultSet{}); !st) return Fail(st.error());
        return SampleReply("late");
      },
      o);
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  auto id = tasks.Submit(bg_, SampleRequest(), "c-1");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(gate.WaitEntered(1));
  // Another replica took the row over (as after this one stalled past its lease).
  Sql("UPDATE inference_async_task SET claim_owner = 'other', claim_token = 'other-claim', "
      "claim_attempt = claim_attempt + 1 WHERE task_id = ?",
      {*id});
  ASSERT_TRUE(tasks.WaitIdle(20s));
  std::string out = capturedOut.Take();
  EXPECT_TRUE(cancelled);
  EXPECT_NE(out.find("异步推理任务[" + *id + "] 的租约已被其他副本接管，停止执行"),
            std::string::npos)
      << out;
  EXPECT_EQ(Column(*id, "status"), "RUNNING");
  EXPECT_EQ(Column(*id, "claim_token"), "other-claim");
  EXPECT_EQ(Column(*id, "claim_stage"), "preparing");
}

// A worker keeps its claim for as long as it works: its heartbeat moves the claim's expiry
// forward, so another replica polling all along never takes the task over, also after the
// first lease has run out on the database's clock.
TEST_F(SchedulerDBTest, AHeldTaskKeepsItsClaimPastItsFirstLeaseWhileItsWorkerRenewsIt) {
  Gate gate;
  std::atomic<int> runs{0};
  auto run = [&](const ContextPtr& ctx, InferenceSubmitTaskRequest&, const std::string&,
                 const BeforeSubmit& beforeSubmit) -> Result<InferenceSubmitTaskResponse> {
    runs++;
    gate.Enter();
    if (!gate.Hold(ctx)) return Fail(ctx->Err());
    if (Status st = beforeSubmit(BindResultSet{}); !st) return Fail(st.error());
    return SampleReply("js-held");
  };
  AsyncTaskScheduler::Options o = Opts(1);
  // A heartbeat every second: a renewal would have to come two seconds late to lose the
  // claim, which even a loaded sanitizer run does not do, while a worker that never renews
  // loses it three seconds in.
  o.leaseSeconds = 3;
  o.replicaID = "owner";
  AsyncTaskScheduler owner(store_, run, o);
  auto id = owner.Submit(bg_, SampleRequest(), "c-1");
  ASSERT_TRUE(id.has_value()) << id.error().text();
  ASSERT_TRUE(gate.WaitEntered(1));
  const std::string firstExpiry = Column(*id, "claim_expires_at");

  AsyncTaskScheduler::Options p = Opts(1);
  p.leaseSeconds = 3;
  p.replicaID = "other";
  AsyncTaskScheduler other(store_, run, p);
  // Whatever happens below, the held run ends before the schedulers go.
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{gate};
  ASSERT_TRUE(WaitPast(firstExpiry));

  // The other replica looks at lapsed claims before the queue, with one worker: once it has
  // taken a task queued now, it has found the held claim still renewed.
  auto later = other.Submit(bg_, SampleRequest(), "c-1");
  ASSERT_TRUE(later.has_value()) << later.error().text();
  ASSERT_TRUE(gate.WaitEntered(2));
  EXPECT_EQ(Column(*later, "claim_owner"), "other");
  EXPECT_EQ(Column(*id, "claim_owner"), "owner");
  EXPECT_EQ(Column(*id, "claim_attempt"), "1");
  EXPECT_GT(Column(*id, "claim_expires_at"), firstExpiry);
  EXPECT_EQ(runs, 2);
  gate.Open();
  ASSERT_TRUE(WaitStatus(*id, "COMPLETED"));
  ASSERT_TRUE(WaitStatus(*later, "COMPLETED"));
  EXPECT_EQ(runs, 2);
}

TEST_F(SchedulerDBTest, AtMostWorkersRunAtOnceAndTheQueueIsTakenInOrder) {
  Gate gate;
  std::mutex mu;
  int inside = 0, most = 0, started = 0;
  AsyncTaskScheduler front(store_, nullptr, Opts(1, false));
  std::vector<std::string> ids;
  for (int i = 0; i < 6; i++) {
    InferenceSubmitTaskRequest req = SampleRequest();
    req.Description = "t" + std::to_string(i);
    auto id = front.Submit(bg_, req, "c");
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
    // The queue's order is the insert order, also within one second.
  }
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  {
    AsyncTaskScheduler tasks(
        store_,
        [&](const ContextPtr& ctx, InferenceSubmitTaskRequest& req, const std::string&,
            const BeforeSubmit&) {
          // Claims take the queue in order: no task queued before this one still waits.
          const int at = std::stoi(req.Description.substr(1));
          for (int j = 0; j < at; j++) {
            EXPECT_NE(Column(ids[j], "status"), "PENDING") << "t" << j << " before t" << at;
          }
          {
            std::lock_guard lk(mu);
            started++;
            most = std::max(most, ++inside);
          }
          gate.Enter();
          gate.Hold(ctx);
          std::lock_guard lk(mu);
          inside--;
          return Result<InferenceSubmitTaskResponse>(SampleReply("js"));
        },
        Opts(2));
    ASSERT_TRUE(gate.WaitEntered(2));
    gate.Open();
    for (const auto& id : ids) ASSERT_TRUE(WaitStatus(id, "COMPLETED"));
    tasks.WaitIdle(10s);
  }
  (void)capturedOut.Take();
  EXPECT_EQ(most, 2);
  EXPECT_EQ(started, 6);
}

}  // namespace
}  // namespace orvalo
