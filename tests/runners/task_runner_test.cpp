/*
 * Checks how a task runner takes a job from login through preparation, submission and polling to
 * the result fetch, and how it attaches to a job set that already exists. Harness joins fakes of
 * the four services to a fake clock, whose recorded sleeps show which pauses the runner chose. A
 * test queues status replies on FakeTask first; the runner then takes one per poll while the log
 * capture runs beside it until signalled. The fakes record tokens and calls, which are compared
 * after the runner returns, together with the captured output or the reports.
 */
#include "runners/task_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/http_client.h"
#include "platform/platform_api.h"
#include "testing/poll.h"
#include "testing/recording_reporter.h"

namespace orvalo {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Contains;
using ::testing::Each;

// Carries the HTTP status as a payload as well as in the text, so code that looks for a 401 by
// type would find it here.
Error Unauthorized() {
  return Error::WithPayload("401 Unauthorized", HTTPError{401, "401 Unauthorized"});
}

// One sub-task per given status, in order. An empty list gives a reply that is OK but has no
// sub-task, a case the polling has to cope with.
TaskDetailResponse Reply(std::vector<std::string> statuses) {
  TaskDetailResponse r;
  r.Code = "OK";
  for (auto& s : statuses) {
    SubTaskInfo info;
    info.Status = s;
    r.Data.SubTaskInfos.push_back(info);
  }
  return r;
}

// Logs in with tokens "t1", "t2", ... one per login; InvalidateToken drops the held one.
class FakeAuth : public AuthService {
 public:
  Result<std::string> GetClusterID(const ContextPtr&, const std::string&) override {
    // Differs from the cluster-9 that Harness configures, so the id seen by FakePrep tells which
    // of the two the runner used.
    return std::string("c");
  }
  Result<AuthData> GetToken(const ContextPtr&) override {
    // The lock covers the held token and the counters while the runner works; the tests read the
    // counters without it, after the runner has returned.
    std::lock_guard lock(mu);
    ++getTokenCalls;
    // The call is counted but no token is issued, so `logins` stays as it was.
    if (failLogin) return Fail(Error("获取token失败: down"));
    // A held token is handed out again: two calls in a row both give t1, and only an
    // InvalidateToken between them makes the second one t2. A recorded t1 therefore means that no
    // renewal took place before that call.
    if (held.Token.empty()) {
      held.Token = "t" + std::to_string(++logins);
      held.WuqUserInfo.Data.UserID = 7;
    }
    return held;
  }
  void InvalidateToken() override {
    std::lock_guard lock(mu);
    ++invalidations;
    held = AuthData{};
  }

  std::mutex mu;
  AuthData held;
  int logins = 0;
  int getTokenCalls = 0;
  int invalidations = 0;
  bool failLogin = false;
};

class FakePrep : public PreparationService {
 public:
  Result<BindResultSet> PrepareAll(const ContextPtr&, const AuthData&, const RunConfig&,
                                   const std::string& clusterID) override {
    // Counted before the failure check, so a failed preparation shows up as a call too.
    ++calls;
    seenCluster = clusterID;
    if (fail) return Fail(Error("prep broke"));
    // The first value is the BindCodeID that FakeTask::SubmitTask expects to be 1, which shows
    // that the result of the preparation reaches the submission.
    return BindResultSet{1, 2, 3, 0};
  }
  Result<int64_t> PrepareCode(const ContextPtr&, const AuthData&, const RunConfig&,
                              const std::string&) override {
    return 1;
  }
  Result<int64_t> PrepareDataset(const ContextPtr&, const AuthData&, const DataResourceConfig&,
                                 const std::string&) override {
    return 2;
  }
  Result<int64_t> PrepareModel(const ContextPtr&, const AuthData&, const DataResourceConfig&,
                               const std::string&) override {
    return 3;
  }
  int calls = 0;
  bool fail = false;
  std::string seenCluster;
};

// Status replies come from a script; each step may check the token it was given.
class FakeTask : public TaskService {
 public:
  using StatusStep = std::function<Result<TaskDetailResponse>(const AuthData&)>;

  Status GetTaskResult(const ContextPtr&, const AuthData& a, const std::string& path,
                       const std::string& jobSetID) override {
    // Token, output path and job set go into one string, such as "t1|/out|js-1", so that a single
    // comparison checks all three and the number of fetches.
    resultCalls.push_back(a.Token + "|" + path + "|" + jobSetID);
    if (onResult) return onResult(a);
    return Ok();
  }
  Result<TaskDetailResponse> GetTaskStatus(const ContextPtr&, const AuthData& a,
                                           const std::string& jobSetID) override {
    // Recorded before the script is consulted, so the size of this list counts failed polls as
    // well.
    statusTokens.push_back(a.Token);
    EXPECT_EQ(jobSetID, "js-1");
    // A used-up or empty script answers Completed, so a test that queues nothing ends at its first
    // poll instead of polling on.
    if (script.empty()) return Reply({"Completed"});
    // Copied out and removed before it runs, so a step can change the script without destroying
    // itself.
    StatusStep step = script.front();
    script.pop_front();
    return step(a);
  }
  Result<std::string> SubmitTask(const ContextPtr&, const AuthData& a, const RunConfig&,
                                 const std::string&, const BindResultSet& b) override {
    submitTokens.push_back(a.Token);
    EXPECT_EQ(b.BindCodeID, 1);
    if (onSubmit) return onSubmit(a);
    // The id that GetTaskStatus and FakeLog check for; a test that returns another one from
    // onSubmit would fail there.
    return std::string("js-1");
  }

  // Queues n failed polls with numbered texts: Fails(6) gives boom1 to boom6, which lets a test
  // tell which failure ended up in a message.
  void Fails(int n, const std::string& prefix = "boom") {
    for (int i = 1; i <= n; ++i) {
      std::string text = prefix + std::to_string(i);
      script.push_back(
          [text](const AuthData&) -> Result<TaskDetailResponse> { return Fail(Error(text)); });
    }
  }
  // Queues one reply, however many statuses it has: Answers({"Pending", "Failed"}) is a single
  // poll that sees two sub-tasks, not two polls.
  void Answers(std::vector<std::string> statuses) {
    script.push_back(
        [statuses](const AuthData&) -> Result<TaskDetailResponse> { return Reply(statuses); });
  }

  std::deque<StatusStep> script;
  std::function<Status(const AuthData&)> onResult;
  std::function<Result<std::string>(const AuthData&)> onSubmit;
  std::vector<std::string> statusTokens, submitTokens, resultCalls;
};

// Behaves like the real capture: cycles until the signal is given, unless told to fail.
class FakeLog : public LogService {
 public:
  Status RecordLogToFile(const ContextPtr&, const AuthData& a, const std::string& jobSetID,
                         CompletionSignal& done) override {
    {
      // Held just for the push: the wait below may last as long as the run, and a test's Tokens()
      // call from the polling side would block if the lock were still held.
      std::lock_guard lock(mu);
      tokens.push_back(a.Token);
    }
    EXPECT_EQ(jobSetID, "js-1");
    // Without failAlways the error is given for token t1 alone, so a capture started with a
    // renewed token would go on. A failing capture sets neither `running` nor `returned`.
    if (failWith && (a.Token == "t1" || failAlways)) return Fail(*failWith);
    running = true;
    // Leaves the loop when the wait reports the completion signal, so `returned` being true proves
    // that the capture was signalled and came to its end.
    while (!done.WaitBetweenCycles(seconds(10))) {
    }
    running = false;
    returned = true;
    return Ok();
  }
  // Returns a copy made under the lock, since tests call it from a status step while the capture
  // may be adding its token.
  std::vector<std::string> Tokens() {
    std::lock_guard lock(mu);
    return tokens;
  }
  std::mutex mu;
  std::vector<std::string> tokens;
  std::optional<Error> failWith;
  bool failAlways = false;
  // Atomic because the result fetch and the capture look at these flags from different threads.
  std::atomic<bool> running{false};
  std::atomic<bool> returned{false};
};

// Everything a test needs for one run. The order of the members matters: `runner` is built from
// the fakes and the clock, so they have to be declared before it, and it is destroyed before the
// clock it was given.
struct Harness {
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
  std::shared_ptr<FakePrep> prep = std::make_shared<FakePrep>();
  std::shared_ptr<FakeTask> task = std::make_shared<FakeTask>();
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  FakeClock clock;
  std::unique_ptr<TaskRunner> runner = NewTaskRunner(auth, prep, task, log, clock);
  RunConfig config;

  Harness() {
    config.Resource.ClusterID = "cluster-9";
    config.TaskOutput = "/out";
  }
  // For tests that call the polling directly and so skip the login of a run. It goes through the
  // same FakeAuth, which then holds t1.
  AuthData Login() {
    auto a = auth->GetToken(Context::Background());
    EXPECT_TRUE(a.has_value());
    return *a;
  }
};

// The lower bound is included and the upper one is not. A range is needed because the back-off
// pauses have no fixed length.
void ExpectWithin(Duration d, int lo, int hi) {
  EXPECT_GE(d, seconds(lo)) << FormatDuration(d);
  EXPECT_LT(d, seconds(hi)) << FormatDuration(d);
}

TEST(PollTaskStatusWithBackoff, BacksOffAndGivesUpOnTheSixthFailureWrappingTheLast) {
  Harness h;
  // One more failure than is tolerated: five are followed by a pause and another try, the sixth
  // ends the polling.
  h.task->Fails(6);
  ::testing::internal::CaptureStdout();
  auto r = h.runner->PollTaskStatusWithBackoff(Context::Background(), h.Login(), "js-1");
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(r.has_value());
  // The count in the text is the five tolerated failures, while the error named is that of the
  // sixth poll. It is also kept as the cause, so callers can look at the original error.
  EXPECT_EQ(r.error().text(), "连续查询失败5次，最后错误: boom6");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "boom6");

  auto sleeps = h.clock.Sleeps();
  ASSERT_EQ(sleeps.size(), 5u);
  // Lower and upper limits in seconds. The lower one doubles from 20 to 40 and then stays at 60
  // instead of going to 80; the upper one leaves room for up to half as much again.
  const int bounds[5][2] = {{20, 30}, {40, 60}, {60, 90}, {60, 90}, {60, 90}};
  for (int i = 0; i < 5; ++i) ExpectWithin(sleeps[i], bounds[i][0], bounds[i][1]);
  // The message has to name the pause that was really taken, so the expected text is built from
  // the recorded sleep.
  EXPECT_THAT(out, HasSubstr("任务查询失败(boom1), 连续失败1次，将在 " + FormatDuration(sleeps[0]) +
                             " 后重试\n"));
  EXPECT_THAT(out, HasSubstr("任务查询失败(boom5), 连续失败5次，将在 "));
  EXPECT_EQ(h.auth->invalidations, 0);
}

TEST(PollTaskStatusWithBackoff, SuccessResetsFailureCountAndBackoff) {
  Harness h;
  // Five failures are just below the limit. If the success after them did not reset the count, b1
  // would be the sixth failure and end the polling.
  h.task->Fails(5, "a");
  h.task->Answers({"Running"});
  h.task->Fails(5, "b");
  h.task->Answers({"Completed"});
  ::testing::internal::CaptureStdout();
  auto r = h.runner->PollTaskStatusWithBackoff(Context::Background(), h.Login(), "js-1");
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto sleeps = h.clock.Sleeps();
  // Twelve polls have eleven pauses between them: five back-offs, the regular interval after
  // Running at index 5, then five more back-offs.
  ASSERT_EQ(sleeps.size(), 11u);
  EXPECT_EQ(sleeps[5], seconds(10));
  ExpectWithin(sleeps[6], 20, 30);  // the back-off starts over after the success
  ExpectWithin(sleeps[7], 40, 60);
  EXPECT_THAT(out, HasSubstr("任务运行中，状态: Running，已轮询 1 次\n"));
  EXPECT_THAT(out, HasSubstr("任务查询失败(b5), 连续失败5次"));
  EXPECT_THAT(out, HasSubstr("任务完成，状态: Completed\n"));
}

TEST(PollTaskStatusWithBackoff, TerminalStatusesEndPollingOthersKeepIt) {
  // A new Harness for each status, so that the clock and the script start empty every time.
  for (std::string terminal : {"Completed", "Failed", "Succeed", "Stopped"}) {
    Harness h;
    h.task->Answers({"completed"});          // lower case is not terminal
    h.task->Answers({"Pending", "Failed"});  // only the first sub-task counts
    h.task->Answers({});                     // no sub-task: a successful poll all the same
    h.task->Answers({terminal, "Running"});
    ::testing::internal::CaptureStdout();
    auto r = h.runner->PollTaskStatusWithBackoff(Context::Background(), h.Login(), "js-1");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << terminal;
    EXPECT_EQ(r->Data.SubTaskInfos.front().Status, terminal);
    // Three replies that do not end the polling, three regular intervals. The reply without a
    // sub-task is no failure, so it causes no back-off.
    EXPECT_EQ(h.clock.Sleeps(), (std::vector<Duration>{seconds(10), seconds(10), seconds(10)}));
    EXPECT_THAT(out, HasSubstr("任务运行中，状态: completed，已轮询 1 次\n"));
    EXPECT_THAT(out, HasSubstr("任务运行中，状态: Pending，已轮询 2 次\n"));
    EXPECT_THAT(out, HasSubstr("任务状态数据为空，继续等待...\n"));
    EXPECT_THAT(out, HasSubstr("任务完成，状态: " + terminal + "\n"));
  }
}

TEST(PollTaskStatusWithBackoff, CancellationEndsPollingWithTheContextError) {
  Harness h;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  h.task->Fails(1);
  // Cancels from inside the second poll and still answers with a good, unfinished status. What
  // ends the polling is thus the context and not a failed query.
  h.task->script.push_back([c = cancel](const AuthData&) -> Result<TaskDetailResponse> {
    c();
    return Reply({"Running"});
  });
  ::testing::internal::CaptureStdout();
  auto r = h.runner->PollTaskStatusWithBackoff(ctx, h.Login(), "js-1");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), ContextCanceled().text());
}

// A refused token is renewed inside the exchange that saw it (platform_session.h); what
// reaches the runner is final for that step, and the runner repeats nothing on its own.
TEST(PollTaskStatusWithBackoff, ARefusedPollIsOneFailedPollAndNoLogin) {
  Harness h;
  h.task->script.push_back(
      [](const AuthData&) -> Result<TaskDetailResponse> { return Fail(Unauthorized()); });
  h.task->Answers({"Stopped"});
  ::testing::internal::CaptureStdout();
  auto r = h.runner->PollTaskStatusWithBackoff(Context::Background(), h.Login(), "js-1");
  std::string out = ::testing::internal::GetCapturedStdout();
  // Stopped ends the polling with a value: this method reports the last status and leaves it to
  // the run to treat it as a failure.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(h.auth->invalidations, 0);
  // The single pause is the back-off between the refused poll and the next one.
  EXPECT_EQ(h.clock.Sleeps().size(), 1u);
  EXPECT_THAT(out, HasSubstr("任务查询失败(401 Unauthorized), 连续失败1次"));
}

TEST(RunTask, CompletedRunFetchesResultsBeforeSignallingTheCapture) {
  Harness h;
  h.task->Answers({"Running"});
  h.task->Answers({"Completed"});
  bool captureRunningAtFetch = false;
  h.task->onResult = [&](const AuthData&) {
    // Evaluated during the fetch itself. The capture has its own thread that may not have got
    // going yet, hence the wait for `running`; `returned` still being false then shows that the
    // signal had not been taken.
    captureRunningAtFetch =
        testing::PollUntil([&] { return h.log->running.load(); }) && !h.log->returned;
    return Ok();
  };
  ::testing::internal::CaptureStdout();
  Status st = h.runner->RunTask(Context::Background(), h.config);
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(h.prep->seenCluster, "cluster-9");
  EXPECT_EQ(h.task->resultCalls, (std::vector<std::string>{"t1|/out|js-1"}));
  EXPECT_TRUE(captureRunningAtFetch);
  EXPECT_TRUE(h.log->returned) << "the capture took the signal before RunTask returned";
  // The pause after the submission comes first on the clock, ahead of the poll intervals and of
  // the waits of the capture.
  EXPECT_EQ(h.clock.Sleeps().front(), seconds(5));
  EXPECT_THAT(out, HasSubstr("获取token成功\n获取clusterID成功： cluster-9\n"));
  EXPECT_THAT(out, HasSubstr("任务提交成功，开始查询任务状态\n"));
  EXPECT_EQ(h.auth->invalidations, 0);
}

// What the runner reports, by level: the steps of a run are progress, the polls on the way
// are detail (quiet mode leaves them out), a failed poll is a warning. Nothing else is
// printed.
TEST(RunTask, ReportsStepsAsProgressPollsAsDetailAndFailedPollsAsWarnings) {
  Harness h;
  auto reporter = std::make_shared<testing::RecordingReporter>();
  // Replaces the runner of the Harness with one that has a reporter; the fakes and the clock stay
  // the same, so the script below still feeds it. The empty braces stand for stages without hooks.
  h.runner = NewTaskRunner(h.auth, h.prep, h.task, h.log, h.clock, {}, reporter);
  h.task->Answers({"Pending"});
  h.task->Answers({});
  h.task->Fails(1);
  h.task->Answers({"Running"});
  h.task->Answers({"Completed"});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status st = h.runner->RunTask(Context::Background(), h.config);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // With a reporter given, the messages go there and the runner writes nothing to the two streams
  // itself.
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");

  using L = ReportLevel;
  std::vector<ReportLevel> levels;
  for (const auto& r : reporter->Reports()) {
    levels.push_back(r.level);
    EXPECT_EQ(r.form, ReportForm::kLine) << r;
  }
  // The exact order is compared, so an additional report of any level fails the test, as does one
  // that is missing.
  EXPECT_EQ(levels, (std::vector<ReportLevel>{
                        L::kProgress, L::kProgress, L::kProgress,  // login, cluster, submitted
                        L::kDetail, L::kDetail,                    // Pending, no sub-task
                        L::kWarning,                               // the failed poll
                        L::kDetail,                                // Running
                        L::kProgress,                              // Completed
                    }))
      << ::testing::PrintToString(reporter->Reports());

  // A capture that fails is a warning of the run, which goes on.
  Harness failing;
  auto captured = std::make_shared<testing::RecordingReporter>();
  failing.runner = NewTaskRunner(failing.auth, failing.prep, failing.task, failing.log,
                                 failing.clock, {}, captured);
  failing.log->failWith = Error("get task logs failed: E");
  failing.log->failAlways = true;
  // Holds the poll back until the capture has recorded its token. Otherwise the job could complete
  // before the capture had a chance to fail, and the warning would depend on thread timing.
  failing.task->script.push_back([&](const AuthData&) -> Result<TaskDetailResponse> {
    EXPECT_TRUE(testing::PollUntil([&] { return failing.log->Tokens().size() == 1; }));
    return Reply({"Completed"});
  });
  ASSERT_TRUE(failing.runner->RunTask(Context::Background(), failing.config).has_value());
  EXPECT_EQ(captured->TextsAt(L::kWarning).size(), 1u)
      << ::testing::PrintToString(captured->Reports());
}

TEST(RunTask, OutcomesOfTheWorkflow) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::string error;  // empty: success
    // The capture belongs to a submitted job: the cases that fail earlier must not start one.
    bool captureStarted;
  };
  std::vector<Case> cases = {
      {"login fails", [](Harness& h) { h.auth->failLogin = true; }, "获取token失败: down", false},
      {"preparation fails", [](Harness& h) { h.prep->fail = true; }, "prep broke", false},
      {"submission fails",
       [](Harness& h) {
         h.task->onSubmit = [](const AuthData&) -> Result<std::string> {
           return Fail(Error("submit 训练 task failed: E1"));
         };
       },
       "submit 训练 task failed: E1", false},
      {"terminal failure", [](Harness& h) { h.task->Answers({"Failed"}); },
       "远程任务执行失败:", true},
      {"download fails",
       [](Harness& h) { h.task->onResult = [](const AuthData&) { return Status(Fail("dl")); }; },
       "dl", true},
      {"polling gives up", [](Harness& h) { h.task->Fails(6); }, "连续查询失败5次，最后错误: boom6",
       true},
  };
  for (auto& c : cases) {
    // Each case changes the fakes of its own Harness, so a failure set up for one does not leak
    // into the next.
    Harness h;
    c.setup(h);
    ::testing::internal::CaptureStdout();
    Status st = h.runner->RunTask(Context::Background(), h.config);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
    EXPECT_EQ(!h.log->Tokens().empty(), c.captureStarted) << c.name;
    // A run that fails after the submission still has to signal its capture and wait for it; a
    // thread left behind would go on using the fakes after the Harness is gone.
    if (c.captureStarted) EXPECT_TRUE(h.log->returned) << c.name;
    // A failed login ends the run before the preparation is asked for anything.
    if (c.name == "login fails") EXPECT_EQ(h.prep->calls, 0);
  }
}

TEST(RunTask, FailedCaptureIsPrintedAndDoesNotHoldTheRun) {
  Harness h;
  h.log->failWith = Error("get task logs failed: E");
  // The error applies to whatever token the capture is given, so trying again with another one
  // would not help it.
  h.log->failAlways = true;
  h.task->Answers({"Running"});
  h.task->Answers({"Completed"});
  ::testing::internal::CaptureStdout();
  Status st = h.runner->RunTask(Context::Background(), h.config);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.has_value());
  EXPECT_THAT(out, HasSubstr("获取日志失败： get task logs failed: E\n"));
  // One token means one capture: the runner does not start it again after the failure.
  EXPECT_EQ(h.log->Tokens().size(), 1u);
}

TEST(RunTask, ARefusalThatReachesTheRunnerIsFinalAndNothingIsDoneTwice) {
  {  // the submission
    Harness h;
    h.task->onSubmit = [](const AuthData&) -> Result<std::string> { return Fail(Unauthorized()); };
    ::testing::internal::CaptureStdout();
    Status st = h.runner->RunTask(Context::Background(), h.config);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "401 Unauthorized");
    EXPECT_EQ(h.task->submitTokens.size(), 1u);
    EXPECT_EQ(h.auth->invalidations, 0);
  }
  {  // the result fetch
    Harness h;
    // The refusal sits under another error here. Even when a 401 can be found as a cause, the
    // runner neither drops the token nor fetches a second time.
    h.task->onResult = [](const AuthData&) -> Status {
      return Fail(Wrap("下载失败", Unauthorized()));
    };
    h.task->Answers({"Completed"});
    ::testing::internal::CaptureStdout();
    Status st = h.runner->RunTask(Context::Background(), h.config);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(h.task->resultCalls.size(), 1u);
    EXPECT_EQ(h.auth->invalidations, 0);
  }
  {  // the log capture: one capture, its failure printed, the run goes on
    Harness h;
    h.log->failWith = Unauthorized();
    h.log->failAlways = true;
    // Lets the job complete only after the capture was entered, so that its refusal is part of
    // this run.
    h.task->script.push_back([&](const AuthData&) -> Result<TaskDetailResponse> {
      EXPECT_TRUE(testing::PollUntil([&] { return h.log->Tokens().size() == 1; }));
      return Reply({"Completed"});
    });
    ::testing::internal::CaptureStdout();
    Status st = h.runner->RunTask(Context::Background(), h.config);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(h.log->Tokens().size(), 1u);
    EXPECT_THAT(out, HasSubstr("获取日志失败： 401 Unauthorized\n"));
    EXPECT_EQ(h.auth->invalidations, 0);
  }
}

TEST(RunTask, StagesAreReportedAroundTheSubmission) {
  FakeClock clock;
  auto auth = std::make_shared<FakeAuth>();
  auto prep = std::make_shared<FakePrep>();
  auto task = std::make_shared<FakeTask>();
  auto log = std::make_shared<FakeLog>();
  std::vector<std::string> events;
  RunStages stages;
  // The events carry the counters of the fakes at the moment of the call. prep=1 shows that the
  // preparation was already done, and submits=1 in the next hook shows that the submission had
  // been made and its id was known.
  stages.OnSubmitting = [&] {
    events.push_back("submitting after prep=" + std::to_string(prep->calls));
  };
  stages.OnSubmitted = [&](const std::string& id) {
    events.push_back("submitted " + id + " submits=" + std::to_string(task->submitTokens.size()));
  };
  auto runner = NewTaskRunner(auth, prep, task, log, clock, stages);
  RunConfig config;
  config.TaskOutput = "/out";
  ::testing::internal::CaptureStdout();
  Status st = runner->RunTask(Context::Background(), config);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(events,
            (std::vector<std::string>{"submitting after prep=1", "submitted js-1 submits=1"}));
}

TEST(RunTask, DetachedRunEndsRightAfterTheSubmission) {
  FakeClock clock;
  auto auth = std::make_shared<FakeAuth>();
  auto prep = std::make_shared<FakePrep>();
  auto task = std::make_shared<FakeTask>();
  auto log = std::make_shared<FakeLog>();
  std::vector<std::string> events;
  RunStages stages;
  stages.OnSubmitted = [&](const std::string& id) { events.push_back("submitted " + id); };
  // Set so that a poll would leave a trace in `events`; the comparison below expects the
  // submission alone.
  stages.OnPolled = [&](const std::string& s) { events.push_back("polled " + s); };
  // Ends the run with success once the job is submitted, leaving the job to go on at the platform.
  // AttachTask can take it up later by its id.
  stages.DetachAfterSubmit = true;
  auto runner = NewTaskRunner(auth, prep, task, log, clock, stages);
  RunConfig config;
  ::testing::internal::CaptureStdout();
  Status st = runner->RunTask(Context::Background(), config);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(events, (std::vector<std::string>{"submitted js-1"}));
  // No pause, no poll, no capture, no result fetch.
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_TRUE(task->statusTokens.empty());
  EXPECT_TRUE(task->resultCalls.empty());
  EXPECT_FALSE(log->returned.load());
  EXPECT_EQ(out.find("任务提交成功"), std::string::npos) << out;
}

TEST(RunTask, PollsAndTheResultFetchAreObserved) {
  Harness h;
  std::vector<std::string> events;
  RunStages stages;
  stages.OnPolled = [&](const std::string& s) { events.push_back("polled " + s); };
  stages.OnFetchingResult = [&] {
    // The number of fetches so far is 0 in the expected event, which places the hook before the
    // fetch and not after it.
    events.push_back("fetching after " + std::to_string(h.task->resultCalls.size()));
  };
  h.runner = NewTaskRunner(h.auth, h.prep, h.task, h.log, h.clock, stages);
  h.task->Answers({"Pending"});
  h.task->Answers({"Running"});
  h.task->Answers({"Completed"});
  ::testing::internal::CaptureStdout();
  Status st = h.runner->RunTask(Context::Background(), h.config);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The terminal status is reported as a poll like the ones before it, and the fetch follows it.
  EXPECT_EQ(events, (std::vector<std::string>{"polled Pending", "polled Running",
                                              "polled Completed", "fetching after 0"}));
  EXPECT_EQ(h.task->resultCalls.size(), 1u);
}

TEST(AttachTask, LogsInThenPollsCapturesAndFetchesWithoutPreparingOrSubmitting) {
  Harness h;
  h.task->Answers({"Running"});
  h.task->Answers({"Completed"});
  ::testing::internal::CaptureStdout();
  // The path differs from the /out in the configuration of the Harness, so the recorded fetch
  // shows that the argument was used.
  Status st = h.runner->AttachTask(Context::Background(), "js-1", "/elsewhere");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(h.prep->calls, 0);
  EXPECT_TRUE(h.task->submitTokens.empty());
  // Two scripted replies, two queries: the query that checks the job set on attaching counts as
  // the first poll and its reply is not thrown away.
  EXPECT_EQ(h.task->statusTokens, (std::vector<std::string>{"t1", "t1"}));
  EXPECT_EQ(h.task->resultCalls, (std::vector<std::string>{"t1|/elsewhere|js-1"}));
  EXPECT_TRUE(h.log->returned);
  // No pause after a submission that did not happen here: only poll intervals (the fake
  // capture's own 10 s waits land on the same clock, as many as the scheduling allows).
  EXPECT_THAT(h.clock.Sleeps(), Contains(seconds(10)));
  EXPECT_THAT(h.clock.Sleeps(), Each(seconds(10)));
  EXPECT_THAT(out, HasSubstr("获取token成功\n"));
}

TEST(AttachTask, OutcomesAsInTheRun) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::string error;
  };
  // There is no preparation or submission to fail when attaching, so the cases are the login and
  // the ways the polling can end badly. The error texts are the same as those of RunTask.
  std::vector<Case> cases = {
      {"login fails", [](Harness& h) { h.auth->failLogin = true; }, "获取token失败: down"},
      {"terminal failure", [](Harness& h) { h.task->Answers({"Stopped"}); }, "远程任务执行失败:"},
      {"polling gives up", [](Harness& h) { h.task->Fails(6); },
       "连续查询失败5次，最后错误: boom6"},
  };
  for (auto& c : cases) {
    Harness h;
    c.setup(h);
    ::testing::internal::CaptureStdout();
    Status st = h.runner->AttachTask(Context::Background(), "js-1", "/out");
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
    // Results are fetched for a job that completed; none of these did.
    EXPECT_TRUE(h.task->resultCalls.empty()) << c.name;
  }
}

TEST(AttachTask, CancellationEndsThePollAndTheCaptureTakesItsSignal) {
  Harness h;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The reply after the cancellation is a normal one, so the error expected below can only come
  // from the context.
  h.task->script.push_back([&, cancel = cancel](const AuthData&) -> Result<TaskDetailResponse> {
    cancel();  // an interrupt arrives while polling
    return Reply({"Running"});
  });
  ::testing::internal::CaptureStdout();
  Status st = h.runner->AttachTask(ctx, "js-1", "/out");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ContextCanceled())) << st.error().text();
  // Cancelling the context does not replace the completion signal: the fake capture ends by the
  // signal alone, so the runner has to give it on this path too.
  EXPECT_TRUE(h.log->returned) << "the capture was not given its completion signal";
  EXPECT_TRUE(h.task->resultCalls.empty());
}

}  // namespace
}  // namespace orvalo

namespace orvalo {
namespace {

// A refusal of the details exchange, with the meaning the platform layer gives it.
Error Refused(const std::string& code, const std::string& message) {
  // The code is in the text for the reader and in the payload for the classification. The tests
  // below depend on the difference between codes: NotFound ends the attaching at once, Busy is
  // treated as a failed poll.
  return Classified(Family::kDetails, Error::WithPayload("get task status failed: code: " + code +
                                                             ", message: " + message,
                                                         PlatformRefusal{code, message}));
}

TEST(AttachTask, UnknownJobSetFailsAtOnceWithoutCaptureOrRetry) {
  Harness h;
  h.task->script.push_back([](const AuthData&) -> Result<TaskDetailResponse> {
    return Fail(Refused("NotFound", "no job set \"js-1\""));
  });
  ::testing::internal::CaptureStdout();
  Status st = h.runner->AttachTask(Context::Background(), "js-1", "/out");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  // Callers can recognise this outcome by type, without comparing the text, which puts the job set
  // in front of the platform's own message.
  EXPECT_NE(st.error().find<UnknownJobSet>(), nullptr);
  EXPECT_EQ(st.error().text(),
            "job set js-1 is not known to the platform: get task status failed: code: NotFound, "
            "message: no job set \"js-1\"");
  EXPECT_EQ(h.task->statusTokens.size(), 1u);  // no retry
  EXPECT_TRUE(h.clock.Sleeps().empty());       // no back-off
  EXPECT_TRUE(h.log->Tokens().empty());        // no capture started
  EXPECT_TRUE(h.task->resultCalls.empty());
}

// A passing failure of the first query is only the polling's first failed poll.
TEST(AttachTask, OtherFirstFailuresArePolledAsBefore) {
  Harness h;
  h.task->script.push_back([](const AuthData&) -> Result<TaskDetailResponse> {
    return Fail(Refused("Busy", "try later"));
  });
  h.task->Answers({"Completed"});
  ::testing::internal::CaptureStdout();
  Status st = h.runner->AttachTask(Context::Background(), "js-1", "/out");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The refused query and the one that answered Completed, nothing more: the first failure is
  // carried over into the polling and not asked for again.
  EXPECT_EQ(h.task->statusTokens.size(), 2u);
  EXPECT_THAT(out, HasSubstr("连续失败1次"));
}

TEST(RunClosingLines, NameTheJobSetItsStateAndTheLogCopy) {
  EXPECT_EQ(RunSuccessSummary("8001", "./out", "/remote-logs/8001.log"),
            "job set 8001 completed: results in ./out; log copy: /remote-logs/8001.log");
  EXPECT_EQ(RunFailureDetail("8001", "Failed", "/remote-logs/8001.log"),
            "job set 8001: last status Failed; log copy: /remote-logs/8001.log");
  // An empty status, as when no poll succeeded, reads as "unknown"; the text for the log copy is
  // taken over as given, here "none".
  EXPECT_EQ(RunFailureDetail("8001", "", "none"),
            "job set 8001: last status unknown; log copy: none");
}

}  // namespace
}  // namespace orvalo
