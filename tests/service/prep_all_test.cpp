/*
 * Exercises the parallel preparation runner through a service whose code, dataset and model steps
 * are replaceable functions. A test assigns the bodies it cares about and calls PrepareAll, which
 * hands the service itself to RunPreparations; the overridden methods count the call and run the
 * body through Track. The bodies coordinate through atomics and the context they receive, so
 * concurrency, cancellation and joining are shown by the order of events. Bodies must be assigned
 * before PrepareAll, because they are read without a lock while the preparations run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "service/preparation/prepare_all.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the context handed to a preparation ends.
bool WaitForCancel(const ContextPtr& ctx) {
  // The time limit keeps a runner that fails to cancel from hanging the test; the bodies expect
  // true, so running out of time is reported as a failure.
  return ctx->WaitUntil(std::chrono::steady_clock::now() + 10s);
}

// A preparation service whose three operations run scripted bodies; PrepareAll is the
// parallel runner under test.
class ScriptedPreparation : public PreparationService {
 public:
  using Body = std::function<Result<int64_t>(const ContextPtr&)>;
  // The default bodies succeed with distinct ids, so a test that replaces one of them still gets
  // valid results from the others.
  Body code = [](const ContextPtr&) -> Result<int64_t> { return 1; };
  Body dataset = [](const ContextPtr&) -> Result<int64_t> { return 2; };
  Body model = [](const ContextPtr&) -> Result<int64_t> { return 3; };
  std::atomic<int> code_calls{0}, dataset_calls{0}, model_calls{0};
  // running is the number of bodies inside Track at the moment; max_running keeps the highest
  // value it has reached.
  std::atomic<int> running{0}, max_running{0};
  std::string model_path_seen;
  // Guards the write to model_path_seen. The test reads that string without the lock, which relies
  // on PrepareAll returning only after its preparations have ended.
  std::mutex mu;

  Result<BindResultSet> PrepareAll(const ContextPtr& ctx, const AuthData& a, const RunConfig& c,
                                   const std::string& cl) override {
    // Passing *this makes the runner call back into the overrides below.
    return RunPreparations(*this, ctx, a, c, cl);
  }
  Result<int64_t> PrepareCode(const ContextPtr& ctx, const AuthData&, const RunConfig&,
                              const std::string&) override {
    ++code_calls;
    return Track(code, ctx);
  }
  Result<int64_t> PrepareDataset(const ContextPtr& ctx, const AuthData&, const DataResourceConfig&,
                                 const std::string&) override {
    ++dataset_calls;
    return Track(dataset, ctx);
  }
  Result<int64_t> PrepareModel(const ContextPtr& ctx, const AuthData&, const DataResourceConfig& m,
                               const std::string&) override {
    ++model_calls;
    {
      std::lock_guard<std::mutex> l(mu);
      model_path_seen = m.Path;
    }
    return Track(model, ctx);
  }

 private:
  Result<int64_t> Track(const Body& body, const ContextPtr& ctx) {
    int now = ++running;
    int prev = max_running.load();
    // A failed exchange reloads prev, so the loop ends by storing the new peak or by seeing one at
    // least as high. With now at 2 and prev at 1, another thread storing 3 first leaves prev at 3
    // and nothing is written.
    while (now > prev && !max_running.compare_exchange_weak(prev, now)) {
    }
    auto r = body(ctx);
    --running;
    return r;
  }
};

RunConfig WithModel(bool model) {
  RunConfig c;
  if (model) c.ModelName.Path = "models/m1";
  return c;
}

TEST(PrepareAll, AllThreeRunTogetherAndFillTheResultSet) {
  ScriptedPreparation p;
  // Each body waits until all three have started: only concurrent runs get through.
  std::atomic<int> started{0};
  // id is captured by value because the body outlives the factory call that made it; started is
  // shared by reference among the three bodies.
  auto rendezvous = [&started](int64_t id) {
    return [&started, id](const ContextPtr&) -> Result<int64_t> {
      ++started;
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (started.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      // Under a sequential runner the first body would see started stay at 1 until the deadline,
      // then end with this error instead of blocking forever.
      if (started.load() < 3) return Fail("not concurrent");
      return id;
    };
  };
  p.code = rendezvous(11);
  p.dataset = rendezvous(22);
  p.model = rendezvous(33);
  auto got = p.PrepareAll(Context::Background(), AuthData{}, WithModel(true), "c");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->BindCodeID, 11);
  EXPECT_EQ(got->BindDatasetID, 22);
  EXPECT_EQ(got->BindModelID, 33);
  EXPECT_EQ(got->BindSubModelID, 0);
  // Each body raises running before started, and none succeeds until started is 3, so the peak
  // must be exactly 3.
  EXPECT_EQ(p.max_running.load(), 3);
  EXPECT_EQ(p.model_path_seen, "models/m1");
}

TEST(PrepareAll, WithoutAModelPathOnlyCodeAndDatasetArePrepared) {
  ScriptedPreparation p;
  RunConfig c = WithModel(false);
  c.ModelName.MountPath = "/somewhere";  // the path decides, not the mount path
  auto got = p.PrepareAll(Context::Background(), AuthData{}, c, "c");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->BindModelID, 0);
  EXPECT_EQ(p.model_calls.load(), 0);
  EXPECT_EQ(p.code_calls.load(), 1);
  EXPECT_EQ(p.dataset_calls.load(), 1);
}

TEST(PrepareAll, FirstFailureInTimeWinsAndTheOthersRunToTheirEnd) {
  // The failure recorded first cancels the shared context; a body that waits for that
  // cancellation therefore fails strictly later.
  struct Case {
    const char* name;
    int first;   // 0 code, 1 dataset, 2 model: fails at once
    int second;  // fails after seeing the cancellation; -1: none
  } cases[] = {
      {"dataset before code", 1, 0},
      {"code before dataset", 0, 1},
      {"model before dataset", 2, 1},
      {"only the model", 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPreparation p;
    std::atomic<bool> others_finished{false};
    std::atomic<int> finished{0};
    const char* names[] = {"code failed", "dataset failed", "model failed"};
    ScriptedPreparation::Body bodies[3];
    // Each index gets one of three roles. For {1, 0} the dataset fails at once, the code fails
    // after the cancellation, and the model returns 5 late.
    for (int i = 0; i < 3; ++i) {
      if (i == c.first) {
        bodies[i] = [&, i](const ContextPtr&) -> Result<int64_t> {
          ++finished;
          return Fail(names[i]);
        };
      } else if (i == c.second) {
        bodies[i] = [&, i](const ContextPtr& ctx) -> Result<int64_t> {
          EXPECT_TRUE(WaitForCancel(ctx));
          ++finished;
          return Fail(names[i]);
        };
      } else {
        // Succeeds only after the failure, proving it was not cut short.
        bodies[i] = [&](const ContextPtr& ctx) -> Result<int64_t> {
          EXPECT_TRUE(WaitForCancel(ctx));
          std::this_thread::sleep_for(20ms);
          ++finished;
          // When second is -1, two bodies take this role and both set the flag, so it is the count
          // in finished that shows neither was dropped.
          others_finished = true;
          return 5;
        };
      }
    }
    p.code = bodies[0];
    p.dataset = bodies[1];
    p.model = bodies[2];
    // The model path has to be set here, otherwise the third body would not run and finished would
    // stop at 2.
    auto got = p.PrepareAll(Context::Background(), AuthData{}, WithModel(true), "c");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), names[c.first]);
    EXPECT_EQ(finished.load(), 3) << "every preparation ended before PrepareAll returned";
    EXPECT_TRUE(others_finished.load()) << "a preparation that was not failing was cut short";
  }
}

TEST(PrepareAll, TheCallersContextIsNotCancelledAndAWrappedCauseSurvives) {
  ScriptedPreparation p;
  p.dataset = [](const ContextPtr&) -> Result<int64_t> {
    return Fail(Wrap("上传数据集失败", Error::WithPayload("401 Unauthorized", 401)));
  };
  // A cancellable parent lets the check on Done show that the cancellation caused by the failure
  // stays below the caller's context.
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto got = p.PrepareAll(parent, AuthData{}, WithModel(false), "c");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "上传数据集失败: 401 Unauthorized");
  ASSERT_NE(got.error().find<int>(), nullptr);
  EXPECT_EQ(*got.error().find<int>(), 401);
  EXPECT_FALSE(parent->Done());
  cancel();
}

TEST(PrepareAll, AnExceptionInAPreparationReachesTheCallerAfterTheJoin) {
  ScriptedPreparation p;
  std::atomic<bool> code_done{false};
  p.dataset = [](const ContextPtr&) -> Result<int64_t> { throw std::runtime_error("boom"); };
  p.code = [&](const ContextPtr& ctx) -> Result<int64_t> {
    // A thrown exception has to cancel the context just as a returned error does, or this wait
    // runs out of time.
    EXPECT_TRUE(WaitForCancel(ctx));
    code_done = true;
    return 1;
  };
  EXPECT_THROW((void)p.PrepareAll(Context::Background(), AuthData{}, WithModel(false), "c"),
               std::runtime_error);
  // The flag must already be set when the exception arrives: the bodies refer to locals of this
  // test, so none may still be running once PrepareAll has been left.
  EXPECT_TRUE(code_done.load());
}

}  // namespace
}  // namespace orvalo
