// End-to-end runs of the real `orvalo` binary against the real simulator for what a person
// or a script reads about a job set after the fact: the reason a job set failed (on the
// run's own output, its summary and `status`), `orvalo logs` with --tail and -f, and the
// one JSON object of `train --detach --json`.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/file_tail.h"
#include "cmd/run_binary.h"
#include "e2e/e2e_support.h"
#include "models/record.h"
#include "testing/child_process.h"
#include "testing/scratch_dir.h"
#include "testing/sim_process.h"

namespace orvalo::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using e2e::Describe;
using e2e::WriteText;

class JobSetLogsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path());
    repo_ = root_ / "repo";
    ASSERT_TRUE(e2e::MakeRepository(repo_));
    dataset_ = root_ / "dataset";
    WriteText(dataset_ / "train.csv", "x,y\n1,2\n");
    out_ = root_ / "out";
    logs_ = root_ / "logs";
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
  }

  std::map<std::string, std::optional<std::string>> Env(const SimProcess& sim) {
    return e2e::SimEnv(sim, {{"ORVALO_REMOTE_LOG_DIR", logs_.string()}, {"TMPDIR", tmp_.string()}});
  }

  std::vector<std::string> Train(std::vector<std::string> extra = {}) {
    return e2e::TrainArgs(e2e::RepoCodeConfig(repo_), dataset_, out_, extra);
  }

  ProcessResult Orvalo(const SimProcess& sim, const std::vector<std::string>& args) {
    return RunProcess(OrvaloBinary(), args, Env(sim), seconds(120));
  }

  static Json Parse(const std::string& text) {
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
  }

  ScratchDir dir_;
  fs::path root_, repo_, dataset_, out_, logs_, tmp_;
};

TEST_F(JobSetLogsE2E, AFailedJobSetGivesItsReasonEverywhere) {
  // Long enough running for a log of more than 20 lines, then a failure with a reason.
  auto sim = SimProcess::Start({.scenario = "statuses: [{status: Running, seconds: 3}, "
                                            "{status: Failed, remark: \"CUDA out of memory\"}]\n"
                                            "log_interval_seconds: 0.05\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  const fs::path summary = root_ / "summary.json";
  // Quiet mode leaves the dumps out, never the reason or the log's end.
  ProcessResult r = Orvalo(**sim, Train({"-q", "--summary-json", summary.string()}));
  ASSERT_EQ(r.exit_status, 2) << Describe(r);
  const std::string jobset = Parse(ReadFileText(summary))["job_set_id"].get<std::string>();
  const fs::path copy = logs_ / (jobset + ".log");

  // Today's lines stay as they were; the reason follows them.
  EXPECT_NE(r.out.find("Workflow failed with error: 远程任务执行失败:\n"
                       "job set " +
                       jobset + ": last status Failed; log copy: " + copy.string() +
                       "\n"
                       "reason: CUDA out of memory\n"),
            std::string::npos)
      << Describe(r);
  // The last 20 lines of the log copy, on the error stream.
  const std::string log = ReadFileText(copy);
  ASSERT_GT(std::count(log.begin(), log.end(), '\n'), 20) << log;
  EXPECT_NE(r.err.find("--- last 20 lines of " + copy.string() + " ---\n" + LastLines(log, 20) +
                       "--- end of log ---\n"),
            std::string::npos)
      << Describe(r);

  // Only the summary's error changes: it names the status and the reason.
  Json s = Parse(ReadFileText(summary));
  EXPECT_EQ(s["error"], "远程任务执行失败: Failed: CUDA out of memory");
  EXPECT_EQ(s["status"], "Failed");
  EXPECT_EQ(s["outcome"], "failed");

  // `status` says why, when and where, and that no result is to come.
  ProcessResult t = Orvalo(**sim, {"status", jobset});
  ASSERT_EQ(t.exit_status, 0) << Describe(t);
  for (const std::string line :
       {"status: Failed\nreason: CUDA out of memory\n", "  job 1: Failed on sim-cluster-1\n",
        "    cluster: default\n",
        "    started: ", "    ended: ", "result: none (the job set ended Failed)\n"}) {
    EXPECT_NE(t.out.find(line), std::string::npos) << line << "\n" << t.out;
  }
  ProcessResult j = Orvalo(**sim, {"status", jobset, "--json"});
  ASSERT_EQ(j.exit_status, 0) << Describe(j);
  Json look = Parse(j.out);
  EXPECT_EQ(look["remark"], "CUDA out of memory") << j.out;
  EXPECT_EQ(look["sub_tasks"][0]["remark"], "CUDA out of memory") << j.out;
  EXPECT_EQ(look["sub_tasks"][0]["cluster_name"], "default") << j.out;
  EXPECT_TRUE(look["sub_tasks"][0]["end_time"].is_string()) << j.out;
}

TEST_F(JobSetLogsE2E, DetachJsonThenFollowAndTailTheLog) {
  // The job set runs until the test moves it on.
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Running, until: advanced}, {status: Completed}]\n"
                   "log_interval_seconds: 0.2\n"});
  ASSERT_TRUE(sim) << sim.error().text();

  // One JSON object, alone on standard output; the banner and the run's lines on stderr.
  ProcessResult d = Orvalo(**sim, Train({"--detach", "--json"}));
  ASSERT_EQ(d.exit_status, 0) << Describe(d);
  Json id = Parse(d.out);
  ASSERT_TRUE(id.is_object()) << d.out;
  EXPECT_EQ(std::count(d.out.begin(), d.out.end(), '\n'), 1) << d.out;
  EXPECT_EQ(id.size(), 3u) << d.out;
  const std::string jobset = id["job_set_id"].get<std::string>();
  EXPECT_EQ(jobset, (*sim)->WaitJobSet());
  EXPECT_EQ(id["status"], "submitted");
  EXPECT_EQ(id["attach_command"], "orvalo attach " + jobset + " -o " + out_.string() + " -f");
  EXPECT_NE(d.err.find("===== Environment Variables ====="), std::string::npos) << d.err;
  EXPECT_NE(d.err.find("job set id: " + jobset + "\n"), std::string::npos) << d.err;

  // Follow while it runs; it ends by itself once the job set has ended.
  ChildProcess follow(OrvaloBinary(), {"logs", jobset, "-f"}, Env(**sim));
  ASSERT_GT(follow.pid(), 0) << follow.Err();
  ASSERT_TRUE(follow.WaitForOutput("step 3:", seconds(60))) << follow.Out() << follow.Err();
  auto advanced = (*sim)->Advance(jobset);
  ASSERT_TRUE(advanced) << advanced.error().text();
  EXPECT_EQ(*advanced, "Completed");
  ProcessResult f = follow.Wait(seconds(60));
  ASSERT_EQ(f.exit_status, 0) << Describe(f);

  // The whole log, once and in order: exactly what the platform holds now that it ended.
  ProcessResult whole = Orvalo(**sim, {"logs", jobset});
  ASSERT_EQ(whole.exit_status, 0) << Describe(whole);
  EXPECT_NE(whole.out.find("status Completed\n"), std::string::npos) << whole.out;
  EXPECT_EQ(f.out, whole.out) << Describe(f);
  EXPECT_EQ(whole.err, "");

  ProcessResult tail = Orvalo(**sim, {"logs", jobset, "--tail", "5"});
  ASSERT_EQ(tail.exit_status, 0) << Describe(tail);
  EXPECT_EQ(std::count(tail.out.begin(), tail.out.end(), '\n'), 5) << tail.out;
  EXPECT_EQ(tail.out, LastLines(whole.out, 5));

  // A job set the platform does not know: status 2, the reason on the error stream.
  ProcessResult unknown = Orvalo(**sim, {"logs", "no-such-set"});
  EXPECT_EQ(unknown.exit_status, 2) << Describe(unknown);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("no job set \"no-such-set\""), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace orvalo::testing
