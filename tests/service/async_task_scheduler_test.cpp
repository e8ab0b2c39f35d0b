// The scheduler of asynchronous tasks where the store fails or is missing: failed writes
// printed and tried again, the retry waits, and the task ids.
#include "service/inference/async_task_scheduler.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "service/scheduler_test_util.h"
#include "storage/async_task_store.h"
#include "testing/output_capture.h"

namespace orvalo {
namespace {

using namespace scheduler_test;

// Runs the scheduler over an in-memory store that hands out one task and can refuse chosen writes,
// then checks what was printed, which writes were tried and which waits were asked for. Claim
// gives out task "t" a single time; stage and status writes then record themselves in updates
// before the update hook decides whether they succeed, so refused tries are listed too. The mutex
// guards claimed and updates, which the scheduler reaches from its own threads. Tests set
// insertResult and update before they build the scheduler, since it may call the store from then
// on.
class FakeStore : public AsyncTaskStore {
 public:
  // Gets the stage name from SetStage and the status from UpdateClaimed, so one hook can refuse
  // either kind of write. The default accepts everything.
  std::function<Status(const std::string& status)> update = [](const std::string&) {
    return Status();
  };
  // Success by default, so Claim works without a Submit; a failure here also keeps Claim from
  // giving out the task.
  Status insertResult;
  std::vector<std::string> updates;
  bool claimed = false;

  using AsyncTaskStore::Insert;
  Status Insert(const ContextPtr&, const std::string&, const InferenceSubmitTaskRequest&,
                const std::string&, const std::optional<AsyncTaskHolder>&) override {
    return insertResult;
  }
  Result<AsyncTaskKeyedInsert> InsertKeyed(const ContextPtr&, const std::string&,
                                           const InferenceSubmitTaskRequest&, const std::string&,
                                           const std::optional<AsyncTaskHolder>&,
                                           const IdempotencyClaim&) override {
    return Fail("not used");
  }
  Result<AsyncTaskCancelOutcome> Cancel(const ContextPtr&, const std::string&) override {
    return Fail("not used");
  }
  Result<std::vector<std::string>> CancelsAsked(const ContextPtr&, const std::string&) override {
    return std::vector<std::string>{};
  }
  Status Update(const ContextPtr&, const std::string&, const std::string&, const std::string&,
                const std::string&, const std::string&,
                const std::optional<std::string>&) override {
    return Fail("not used");
  }
  Result<std::optional<AsyncTaskRow>> Get(const ContextPtr&, const std::string&) override {
    return Fail("not used");
  }
  Result<std::optional<AsyncTaskClaim>> Claim(
      const ContextPtr&, const std::string&, const std::string&, int,
      const std::function<AsyncTaskClaimDecision(const AsyncTaskClaimCandidate&)>& decide)
      override {
    // The mutex stays locked while decide runs, so decide must not call back into a method that
    // takes it, such as Done.
    std::lock_guard lk(mu_);
    if (claimed || insertResult.has_value() == false) return std::optional<AsyncTaskClaim>();
    claimed = true;
    AsyncTaskClaim c;
    c.task.taskID = "t";
    c.task.status = "PENDING";
    c.task.requestJSON = ToJsonText(SampleRequest());
    c.decision = decide(c.task);
    // The move to RUNNING belongs to the claim and does not pass through the hook, so a test
    // cannot refuse it.
    updates.push_back("RUNNING/开始处理");
    return std::optional<AsyncTaskClaim>(c);
  }
  Result<bool> UpdateClaimed(const ContextPtr&, const std::string&, const std::string&,
                             const std::string& status, const std::string& progress,
                             const std::string&, const std::string&,
                             const std::optional<std::string>&) override {
    {
      // The inner block releases the mutex before the hook runs, so a hook may use the store
      // without a deadlock.
      std::lock_guard lk(mu_);
      updates.push_back(status + "/" + progress);
    }
    if (Status st = update(status); !st) return Fail(st.error());
    return true;
  }
  Result<bool> SetStage(const ContextPtr&, const std::string&, const std::string&,
                        const std::string& stage, const std::string&, int) override {
    {
      std::lock_guard lk(mu_);
      updates.push_back("stage " + stage);
    }
    if (Status st = update(stage); !st) return Fail(st.error());
    return true;
  }
  Result<bool> RenewLease(const ContextPtr&, const std::string&, const std::string&, int) override {
    return true;
  }
  Result<bool> Release(const ContextPtr&, const std::string&, const std::string&) override {
    return true;
  }
  Status RenewHeld(const ContextPtr&, const std::string&, int) override { return Ok(); }
  Result<std::vector<std::string>> Ended(const ContextPtr&,
                                         const std::vector<std::string>&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> FailHeld(const ContextPtr&, const std::string&,
                                            const std::string&, const std::string&) override {
    return std::vector<std::string>{};
  }
  Status Ping(const ContextPtr&) override { return Ok(); }
  Result<std::map<std::string, int64_t>> CountByStatus(const ContextPtr&) override {
    return Fail("not used");
  }
  Result<int64_t> OldestPendingSeconds(const ContextPtr&) override { return Fail("not used"); }
  // True from the claim on, which is earlier than the moment the task's function starts.
  bool Done() {
    std::lock_guard lk(mu_);
    return claimed;
  }

 private:
  std::mutex mu_;
};

struct UpdateFailureCase {
  const char* failingWrite;  // refused twice, then stored
  bool submitFails;
  std::vector<std::string> printed;  // each after "异步推理任务[t] "
  std::vector<std::string> updates;
};

TEST(SchedulerFailingStore, FailedWritesArePrintedAndTriedAgainUntilStored) {
  // With two refusals a write appears three times in updates: the first try and two retries. Only
  // the first refusal is printed, followed by one line naming the second retry as the one that was
  // stored. In the last case the task's function fails before it calls beforeSubmit, so no "stage
  // submitting" is recorded, and the line about the refused write also carries the original error.
  const UpdateFailureCase cases[] = {
      {"submitting",
       false,
       {"记录提交阶段失败: db down", "第 2 次重试后已更新状态为 submitting", "已完成，JobSetID=js"},
       {"RUNNING/开始处理", "stage submitting", "stage submitting", "stage submitting",
        "COMPLETED/完成"}},
      {"COMPLETED",
       false,
       {"更新状态为 COMPLETED 失败: db down", "第 2 次重试后已更新状态为 COMPLETED",
        "已完成，JobSetID=js"},
       {"RUNNING/开始处理", "stage submitting", "COMPLETED/完成", "COMPLETED/完成",
        "COMPLETED/完成"}},
      {"FAILED",
       true,
       {"更新状态为 FAILED 失败: db down, 原始错误: boom", "第 2 次重试后已更新状态为 FAILED",
        "执行失败: boom"},
       {"RUNNING/开始处理", "FAILED/执行失败", "FAILED/执行失败", "FAILED/执行失败"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failingWrite);
    auto store = std::make_shared<FakeStore>();
    // Starts again at zero for each case; the hook raises it to 2 and from then on accepts the
    // write.
    int refusals = 0;
    store->update = [&](const std::string& what) -> Status {
      if (what == c.failingWrite && refusals < 2) {
        refusals++;
        return Fail("db down");
      }
      return Ok();
    };
    // Set on the scheduler's thread and polled by the test's thread, hence atomic.
    std::atomic<bool> ran{false};
    std::vector<int> waits;  // the failure counts the waits were asked for
    std::mutex waitsMu;
    AsyncTaskScheduler::Options opts = Opts(1);
    // Replaces the real waits, which start at a second, with 1 ms and notes the failure count each
    // was computed from.
    opts.retryDelay = [&](int failures) {
      std::lock_guard lk(waitsMu);
      waits.push_back(failures);
      return 1ms;
    };
    testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
    {
      AsyncTaskScheduler tasks(
          store,
          [&](const ContextPtr&, InferenceSubmitTaskRequest&, const std::string&,
              const BeforeSubmit& beforeSubmit) -> Result<InferenceSubmitTaskResponse> {
            ran = true;
            if (c.submitFails) return Fail("boom");
            // A stage write that is refused is retried inside beforeSubmit, so this sees success
            // after the third try and the function goes on to its reply.
            if (Status st = beforeSubmit(BindResultSet{}); !st) return Fail(st.error());
            return SampleReply("js");
          },
          opts);
      // Wait until the task runs: a claim still in flight when the scheduler stops is given
      // back instead of started, so the claim alone is not enough here.
      for (int i = 0; i < 20000 && !ran; i++) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(store->Done());
      ASSERT_TRUE(ran);
      // Lets the retries finish before the scope ends and the scheduler is destroyed. Everything
      // its callbacks capture by reference is declared outside this scope and so outlives it.
      tasks.WaitIdle(10s);
    }
    std::string out = capturedOut.Take();
    std::string want;
    for (const auto& line : c.printed) want += "异步推理任务[t] " + line + "\n";
    // Compares the whole output, so an extra line, such as one for the second refusal, would fail
    // the test.
    EXPECT_EQ(out, want);
    EXPECT_EQ(store->updates, c.updates);
    // One wait after the first failure and one after the second; the third try succeeds and asks
    // for none.
    EXPECT_EQ(waits, (std::vector<int>{1, 2}));
    EXPECT_TRUE(ran);
  }
}

// The wait in milliseconds is 1000 doubled for each further failure and capped at 10000: the fifth
// failure would give 16000 and gets 10000.
TEST(SchedulerFailingStore, RetryWaitsDoubleFromOneSecondUpToTen) {
  std::vector<long> waits;
  for (int failures = 1; failures <= 7; failures++) {
    waits.push_back(asyncUpdateRetryDelay(failures).count());
  }
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 10000, 10000, 10000}));
}

TEST(SchedulerFailingStore, InsertFailureIsReturnedUnchangedAndNothingRuns) {
  auto store = std::make_shared<FakeStore>();
  store->insertResult = Fail("Error 1146 (42S02): Table 'x.inference_async_task' doesn't exist");
  // The task function can be null because a refused insert also leaves Claim with nothing to give
  // out.
  AsyncTaskScheduler tasks(store, nullptr, Opts(1, false));
  auto id = tasks.Submit(Context::Background(), SecretRequest(), "c");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text(), "Error 1146 (42S02): Table 'x.inference_async_task' doesn't exist");
  // A claim would have added its RUNNING entry here.
  EXPECT_TRUE(store->updates.empty());
}

// A scheduler can be built without a store; Submit and Get then return the same configuration
// error instead of touching the null pointer.
TEST(SchedulerNoStore, BothOperationsNeedTheDatabase) {
  AsyncTaskScheduler tasks(nullptr, nullptr);
  auto id = tasks.Submit(Context::Background(), SampleRequest(), "c");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text(), "mysql 未初始化：请配置 mysqlDsn");
  auto q = tasks.Get(Context::Background(), "x");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().text(), "mysql 未初始化：请配置 mysqlDsn");
}

TEST(AsyncTaskID, CarriesTheTimeAndSixtyFourRandomBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    std::string id = newAsyncTaskID(1718000000000);
    // Sixteen hex digits of 4 bits each make the 64 random bits; the time passed in appears
    // unchanged before them.
    ASSERT_TRUE(std::regex_match(id, std::regex("inf_1718000000000_[0-9a-f]{16}"))) << id;
    seen.insert(id);
  }
  // All the ids share one time, so only the random part can keep them apart.
  EXPECT_EQ(seen.size(), 1000u);
  std::string replica = newAsyncReplicaID();
  EXPECT_LE(replica.size(), 64u);
  EXPECT_NE(replica, newAsyncReplicaID());
}

}  // namespace
}  // namespace orvalo
