#include "cmd/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "cmd/interrupt.h"
#include "testing/file_text.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

TEST(RunSummaryTest, PhasesFollowTheStages) {
  FakeClock clock;
  RunSummary summary("train", "/unused", "/out", "/remote-logs", clock);
  RunStages stages = summary.Stages();
  clock.Advance(seconds(4));
  stages.OnSubmitting();
  clock.Advance(seconds(1));
  stages.OnSubmitted("js-1");
  stages.OnPolled("Pending");
  clock.Advance(seconds(20));
  stages.OnPolled("Pending");
  clock.Advance(seconds(10));
  stages.OnPolled("Running");
  clock.Advance(seconds(30));
  stages.OnPolled("Completed");
  stages.OnFetchingResult();
  clock.Advance(seconds(2));

  Json j = summary.ToJson(0, std::nullopt);
  EXPECT_EQ(j["job_set_id"], "js-1");
  EXPECT_EQ(j["status"], "Completed");
  EXPECT_EQ(j["outcome"], "succeeded");
  EXPECT_EQ(j["phases_seconds"]["prepare"], 4.0);
  EXPECT_EQ(j["phases_seconds"]["queue"], 30.0);
  EXPECT_EQ(j["phases_seconds"]["run"], 30.0);
  EXPECT_EQ(j["phases_seconds"]["download"], 2.0);
  EXPECT_EQ(j["duration_seconds"], 67.0);
  EXPECT_EQ(j["output_dir"], "/out");
  EXPECT_TRUE(j["error"].is_null());
}

TEST(RunErrorTextTest, AnUnsuccessfulEndNamesItsStatusAndReason) {
  struct Case {
    Error error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Error::WithPayload("远程任务执行失败:", RemoteTaskEnded{"Failed", "CUDA out of memory"}),
       "远程任务执行失败: Failed: CUDA out of memory"},
      {Error::WithPayload("远程任务执行失败:", RemoteTaskEnded{"Stopped", ""}),
       "远程任务执行失败: Stopped"},
      {Error("获取token失败: down"), "获取token失败: down"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunErrorText(c.error), c.text);
}

TEST(RunIdentityTest, TheObjectOfARunAsItGoes) {
  RunIdentity identity("out dir");
  Json none = identity.ToJson();
  EXPECT_EQ(none.size(), 4u);
  for (const char* key : {"job_set_id", "status", "attach_command"}) {
    EXPECT_TRUE(none[key].is_null()) << key;
  }
  EXPECT_EQ(none["reason"], "");
  std::string seen;
  RunStages next;
  next.OnPolled = [&](const std::string& status) { seen = status; };
  RunStages s = identity.Observe(next);
  s.OnSubmitted("8001");
  EXPECT_EQ(identity.ToJson()["status"], "submitted");
  s.OnPolled("Running");
  EXPECT_EQ(seen, "Running");  // the next observer still hears of it
  Json j = identity.ToJson();
  EXPECT_EQ(j["job_set_id"], "8001");
  EXPECT_EQ(j["status"], "Running");
  EXPECT_EQ(j["attach_command"], "orvalo attach 8001 -o 'out dir' -f");
  EXPECT_EQ(j["reason"], "");
}

TEST(RunIdentityTest, AnEndedJobSetHasNothingToAttachToAndAFailureItsReason) {
  struct Case {
    std::string name;
    std::string lastStatus;  // empty: never polled
    Status result;
    Json wantAttach;
    std::string wantReason;
  };
  const std::string attach = "orvalo attach 8001 -o out -f";
  const std::vector<Case> cases = {
      {"detached", "", Ok(), attach, ""},
      {"running when interrupted", "Running", Fail(Error("interrupted (SIGINT)")), attach,
       "interrupted (SIGINT)"},
      {"completed", "Completed", Ok(), nullptr, ""},
      {"failed with a remark", "Failed",
       Fail(Error::Tagged(
           Error::WithPayload("远程任务执行失败:", RemoteTaskEnded{"Failed", "CUDA out of memory"}),
           RunOutcome{"orvalo: job set 8001 failed: CUDA out of memory", "CUDA out of memory"})),
       nullptr, "CUDA out of memory"},
      {"completed, results not fetched", "Completed", Fail(Error("下载结果失败: disk full")),
       nullptr, "下载结果失败: disk full"},
      {"secrets masked", "Stopped", Fail(Error(R"(克隆失败: {"git_password":"hunter2"})")), nullptr,
       R"(克隆失败: {"git_password":"******"})"},
  };
  for (const Case& c : cases) {
    RunIdentity identity("out");
    RunStages s = identity.Observe({});
    s.OnSubmitted("8001");
    if (!c.lastStatus.empty()) s.OnPolled(c.lastStatus);
    identity.SetOutcome(c.result);
    Json j = identity.ToJson();
    EXPECT_EQ(j["attach_command"], c.wantAttach) << c.name;
    EXPECT_EQ(j["reason"], c.wantReason) << c.name;
  }
}

TEST(RunSummaryTest, OutcomesAndMissingPhases) {
  FakeClock clock;
  {
    RunSummary failed("train", "/unused", "out", "/remote-logs", clock);
    RunStages s = failed.Stages();
    s.OnSubmitting();
    s.OnSubmitted("js-2");
    s.OnPolled("Failed");  // ended at the first look: the run phase starts and ends there
    Json j = failed.ToJson(2, std::string("远程任务执行失败:"));
    EXPECT_EQ(j["outcome"], "failed");
    EXPECT_EQ(j["exit_status"], 2);
    EXPECT_EQ(j["error"], "远程任务执行失败:");
    EXPECT_TRUE(j["phases_seconds"]["queue"].is_number());
    EXPECT_EQ(j["phases_seconds"]["run"], 0.0);
    EXPECT_TRUE(j["phases_seconds"]["download"].is_null());
    EXPECT_EQ(j["output_dir"].get<std::string>().back(), 't');
    EXPECT_TRUE(fs::path(j["output_dir"].get<std::string>()).is_absolute());
  }
  {
    RunSummary interrupted("attach", "/unused", "/o", "/remote-logs", clock);
    interrupted.SetJobSetID("js-3");
    Json j = interrupted.ToJson(130, std::string("interrupted (SIGINT)"));
    EXPECT_EQ(j["outcome"], "interrupted");
    EXPECT_TRUE(j["phases_seconds"]["prepare"].is_null());
    EXPECT_TRUE(j["phases_seconds"]["queue"].is_number());  // attach waits from its start
  }
  {
    RunSummary detached("train", "/unused", "/o", "/remote-logs", clock);
    RunStages s = detached.Stages();
    s.OnSubmitted("js-4");
    detached.SetDetached();
    Json j = detached.ToJson(0, std::nullopt);
    EXPECT_EQ(j["outcome"], "detached");
    EXPECT_TRUE(j["log_copy"].is_null());
    EXPECT_TRUE(j["phases_seconds"]["queue"].is_null());
  }
  {
    RunSummary secret("train", "/unused", "/o", "/remote-logs", clock);
    Json j = secret.ToJson(2, std::string("clone https://u:tok3n@host/r.git failed"));
    EXPECT_EQ(j["error"].get<std::string>().find("tok3n"), std::string::npos) << j.dump();
  }
}

TEST(RunSummaryTest, AnInterruptedRunNamesThePhaseItWasIn) {
  struct Case {
    const char* command;
    int stagesReached;  // 0 none, 1 submitting, 2 running, 3 ended, 4 fetching
    const char* phase;
  };
  const Case cases[] = {
      {"train", 0, "prepare"},  {"train", 1, "queue"},  {"train", 2, "run"},  {"train", 3, "run"},
      {"train", 4, "download"}, {"attach", 0, "queue"}, {"attach", 2, "run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.stagesReached));
    FakeClock clock;
    RunSummary summary(c.command, "/unused", "/o", "/remote-logs", clock);
    RunStages s = summary.Stages();
    if (c.stagesReached >= 1) {
      s.OnSubmitting();
      s.OnSubmitted("js-5");
    }
    if (c.stagesReached >= 2) s.OnPolled("Running");
    if (c.stagesReached >= 3) s.OnPolled("Completed");
    if (c.stagesReached >= 4) s.OnFetchingResult();
    Json j = summary.ToJson(130, std::string("interrupted (SIGINT)"));
    EXPECT_EQ(j["outcome"], "interrupted");
    EXPECT_EQ(j["interrupted_phase"], c.phase);
    EXPECT_TRUE(j["phases_seconds"].contains(c.phase));
  }
  // Only an interrupted run names one.
  FakeClock clock;
  RunSummary failed("train", "/unused", "/o", "/remote-logs", clock);
  EXPECT_FALSE(failed.ToJson(2, std::string("x")).contains("interrupted_phase"));
}

TEST(RunSummaryTest, ASummaryThatCannotBeWrittenFailsAnOtherwiseSuccessfulRun) {
  testing::ScratchDir dir;
  FakeClock clock;
  // The directory is gone by the end of the run.
  RunSummary ok("train", dir.Join("gone/s.json"), "/o", "/remote-logs", clock);
  Status st = ok.Finish(Ok());
  ASSERT_FALSE(st);
  EXPECT_EQ(ExitStatusOf(st), 1);
  // A run that failed keeps its own status.
  RunSummary failed("train", dir.Join("gone/s.json"), "/o", "/remote-logs", clock);
  EXPECT_EQ(ExitStatusOf(failed.Finish(Fail("workflow failed"))), 2);
}

TEST(RunSummaryTest, StartingARunRemovesAnOlderSummaryAndRefusesADirectoryWithoutRoom) {
  testing::ScratchDir dir;
  const std::string path = dir.Write("s.json", "{\"outcome\":\"succeeded\"}\n");
  auto report = StartRunReport("train", path, "/o", "/remote-logs");
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_FALSE(fs::exists(path));  // no reader takes the older run's file for this one's
  // A directory that exists but takes no new file (true for root too).
  auto denied = StartRunReport("train", "/proc/s.json", "/o", "/remote-logs");
  ASSERT_FALSE(denied.has_value());
  EXPECT_THAT(denied.error().text(), ::testing::HasSubstr("cannot be written"));
}

TEST(RunSummaryTest, TextsThatAreNotUTF8AreWrittenReplaced) {
  testing::ScratchDir dir;
  FakeClock clock;
  const std::string path = dir.Join("s.json");
  RunSummary summary("train", path, "/tmp/out\xff", "/remote-logs", clock);
  EXPECT_FALSE(summary.Finish(Fail("cannot create /tmp/out\xff")));
  const std::string text = testing::ReadFileText(path);
  const Json j = Json::parse(text);
  EXPECT_EQ(j["output_dir"], "/tmp/out\xef\xbf\xbd");
  EXPECT_EQ(j["error"], "cannot create /tmp/out\xef\xbf\xbd");
}

TEST(RunSummaryTest, ExitStatusOfResults) {
  EXPECT_EQ(ExitStatusOf(Ok()), 0);
  EXPECT_EQ(ExitStatusOf(Fail("x")), 2);
  EXPECT_EQ(ExitStatusOf(Fail(Error::WithPayload("i", Interrupted{143}))), 143);
  EXPECT_EQ(ExitStatusOf(Fail(Error::WithPayload("d", ExitWithStatus{1}))), 1);
}

TEST(WriteFileAtomicallyTest, ReplacesWholeAndLeavesNothingOnFailure) {
  testing::ScratchDir dir;
  const std::string path = dir.Join("s.json");
  ASSERT_TRUE(WriteFileAtomically(path, "{\"a\":1}\n"));
  ASSERT_TRUE(WriteFileAtomically(path, "{}\n"));
  const std::string text = testing::ReadFileText(path);
  EXPECT_EQ(text, "{}\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  EXPECT_FALSE(WriteFileAtomically(dir.Join("missing/s.json"), "{}"));
  fs::create_directory(dir.Join("taken"));
  EXPECT_FALSE(WriteFileAtomically(dir.Join("taken"), "{}"));  // a directory is not replaced
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  EXPECT_TRUE(CheckSummaryPath(dir.Join("new.json")));
  EXPECT_FALSE(CheckSummaryPath(dir.Join("missing/new.json")));
  EXPECT_FALSE(CheckSummaryPath(dir.Join("taken")));
  EXPECT_FALSE(CheckSummaryPath(""));
}

}  // namespace
}  // namespace orvalo
