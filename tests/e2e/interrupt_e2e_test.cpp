// End-to-end runs of the real `orvalo` binary against the real simulator for following a
// run: the live training log on the error stream, SIGINT / SIGTERM during `train` (clean
// stop, log copy kept, reattach hint), an interrupt during the preparation, and `orvalo
// attach` picking up the interrupted job set to its results.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cmd/run_binary.h"
#include "e2e/e2e_support.h"
#include "models/record.h"
#include "testing/child_process.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"
#include "testing/sim_process.h"

namespace orvalo::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using e2e::WriteText;

using e2e::Describe;

// The job set id in the reattach hint, or empty text.
std::string HintedJobSet(const std::string& err, const std::string& out_dir) {
  std::smatch m;
  std::regex re("reattach with: orvalo attach (\\S+) -o (\\S+)");
  if (!std::regex_search(err, m, re) || m[2].str() != out_dir) return "";
  return m[1].str();
}

class FollowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = fs::path(dir_.path()) / "repo";
    fs::create_directories(repo_);
    WriteText(repo_ / "train.py", "print('training')\n");
    std::string git = "git -C '" + repo_.string() +
                      "' -c user.email=t@example.com -c user.name=t -c init.defaultBranch=main ";
    ASSERT_EQ(std::system((git + "init -q >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(std::system((git + "add -A >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(std::system((git + "commit -q -m init >/dev/null 2>&1").c_str()), 0);
    dataset_ = fs::path(dir_.path()) / "dataset";
    WriteText(dataset_ / "train.csv", "x,y\n1,2\n");
    out_ = fs::path(dir_.path()) / "out";
    logs_ = fs::path(dir_.path()) / "logs";
  }

  std::vector<std::string> TrainArgs(const std::vector<std::string>& extra = {}) {
    return SimTrainRun(e2e::RepoCodeConfig(repo_), dataset_, out_)
        .Set("--resource", SimResource(1))
        .Set("--command", "train.py")
        .Set("--run_args", "[]")
        .Build(extra);
  }

  std::map<std::string, std::optional<std::string>> Env(const SimProcess& sim) {
    std::map<std::string, std::optional<std::string>> env;
    for (const auto& [k, v] : sim.Env()) env[k] = v;
    env["ORVALO_REMOTE_LOG_DIR"] = logs_.string();
    env["TMPDIR"] = fs::path(dir_.path()).string();
    return env;
  }

  // Starts `train` and interrupts it with `signo` once it polls; returns what it did.
  ProcessResult InterruptWhilePolling(const SimProcess& sim, int signo,
                                      std::vector<std::string> extra = {}) {
    ChildProcess child(OrvaloBinary(), TrainArgs(std::move(extra)), Env(sim));
    EXPECT_GT(child.pid(), 0) << child.Err();
    EXPECT_TRUE(child.WaitForOutput("任务提交成功", std::chrono::seconds(60))) << child.Out();
    EXPECT_TRUE(child.WaitForOutput("任务运行中", std::chrono::seconds(30))) << child.Out();
    child.Signal(signo);
    // The job set runs until the test moves it on: a run that ignored the signal would
    // still be polling (how fast it ends: bench/interrupt/run.sh).
    ProcessResult r = child.Wait(std::chrono::seconds(30));
    return r;
  }

  ScratchDir dir_;
  fs::path repo_, dataset_, out_, logs_;
};

TEST_F(FollowE2E, SigintStopsCleanlyAndAttachFinishesTheJobSet) {
  // The job set runs until the interrupted run has ended; then it completes.
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Running, until: advanced}, {status: Completed}]\n"
                   "result_delay_seconds: 0\nlog_interval_seconds: 0.5\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  const fs::path summaryPath = fs::path(dir_.path()) / "interrupted.json";
  ProcessResult r = InterruptWhilePolling(**sim, SIGINT, {"--summary-json", summaryPath.string()});
  ASSERT_EQ(r.exit_status, 130) << Describe(r);
  // The summary says so, and in which phase.
  Json summaryJson = Json::parse(ReadFileText(summaryPath), nullptr, false);
  EXPECT_EQ(summaryJson["outcome"], "interrupted") << summaryJson.dump();
  EXPECT_EQ(summaryJson["interrupted_phase"], "run") << summaryJson.dump();
  EXPECT_EQ(summaryJson["exit_status"], 130) << summaryJson.dump();
  std::string jobset = HintedJobSet(r.err, out_.string());
  ASSERT_FALSE(jobset.empty()) << Describe(r);
  EXPECT_NE(r.err.find("job set " + jobset + " keeps running"), std::string::npos) << r.err;
  // The last copy of the log was made on the way out.
  std::string log = ReadFileText(logs_ / (jobset + ".log"));
  EXPECT_NE(log.find("[sim] job set " + jobset), std::string::npos) << log;
  // Nothing finished: the capture says that it stopped.
  EXPECT_NE(r.err.find("log capture stopped: the run was interrupted"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("任务完成，服务停止"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("log copy: " + (logs_ / (jobset + ".log")).string()), std::string::npos)
      << r.err;
  // Nothing was fetched and nothing claims success; no usage text for an interrupt.
  EXPECT_FALSE(fs::exists(out_ / "result/summary.txt"));
  EXPECT_EQ(r.out.find("Workflow"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Usage"), std::string::npos) << r.err;

  auto advanced = (*sim)->Advance(jobset);
  ASSERT_TRUE(advanced) << advanced.error().text();
  EXPECT_EQ(*advanced, "Completed");
  ProcessResult a =
      RunProcess(OrvaloBinary(), {"attach", jobset, "-o", out_.string()}, Env(**sim), seconds(120));
  ASSERT_EQ(a.exit_status, 0) << Describe(a);
  std::string summary = ReadFileText(out_ / "result/summary.txt");
  EXPECT_NE(summary.find("job set: " + jobset), std::string::npos) << summary;
  EXPECT_NE(a.out.find("任务完成，状态: Completed"), std::string::npos) << a.out;
  // The log copy now holds the whole log, as the result's own copy does.
  EXPECT_EQ(ReadFileText(logs_ / (jobset + ".log")), ReadFileText(out_ / "result/train.log"));
}

TEST_F(FollowE2E, SigtermEndsWith143AndFollowLogShowsTheLogSoFar) {
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Running, until: advanced}, {status: Completed}]\n"
                   "log_interval_seconds: 0.5\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  ProcessResult r = InterruptWhilePolling(**sim, SIGTERM, {"--follow-log"});
  ASSERT_EQ(r.exit_status, 143) << Describe(r);
  std::string jobset = HintedJobSet(r.err, out_.string());
  ASSERT_FALSE(jobset.empty()) << Describe(r);
  EXPECT_NE(r.err.find("interrupted (SIGTERM)"), std::string::npos) << r.err;
  std::string log = ReadFileText(logs_ / (jobset + ".log"));
  EXPECT_NE(log.find("step 1: loss="), std::string::npos) << log;
  // The last copy was echoed too: the log's lines are on the error stream, not on stdout.
  EXPECT_NE(r.err.find("step 1: loss="), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("loss="), std::string::npos) << r.out;
}

TEST_F(FollowE2E, FollowLogEchoesTheWholeLogOfACompletedRun) {
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Running, seconds: 2}, {status: Completed}]\n"
                   "result_delay_seconds: 0\nlog_interval_seconds: 0.5\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  ProcessResult r = RunProcess(OrvaloBinary(), TrainArgs({"-f"}), Env(**sim), seconds(120));
  ASSERT_EQ(r.exit_status, 0) << Describe(r);
  std::string log = ReadFileText(out_ / "result/train.log");
  ASSERT_FALSE(log.empty());
  // Each line of the log is on the error stream once, in order; none on stdout.
  EXPECT_NE(r.err.find(log), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("--- log restarted ---"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[sim]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Workflow started successfully!"), std::string::npos);
}

TEST_F(FollowE2E, InterruptDuringPreparationExitsAtOnce) {
  // Every upload hangs until released, which never comes; the interrupt must not wait for
  // them.
  auto sim =
      SimProcess::Start({.scenario = "faults: [{exchange: upload, kind: hold, count: 10}]\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  const fs::path summaryPath = fs::path(dir_.path()) / "early.json";
  ChildProcess child(OrvaloBinary(), TrainArgs({"--summary-json", summaryPath.string()}),
                     Env(**sim));
  ASSERT_TRUE(child.WaitForOutput("获取clusterID成功", std::chrono::seconds(60))) << child.Out();
  // The signal comes while the simulator holds both uploads, the dataset's and the code's:
  // the code is uploaded after its clone, so the clone is over by then.
  ASSERT_TRUE((*sim)->WaitHeld("upload", 2, std::chrono::seconds(60)))
      << (*sim)->Output() << child.Out();
  child.Signal(SIGINT);
  // The uploads are never released: a run that waited for them would not end (how fast it
  // ends: bench/interrupt/run.sh).
  ProcessResult r = child.Wait(std::chrono::seconds(20));
  EXPECT_EQ(r.exit_status, 130) << Describe(r);
  EXPECT_NE(r.err.find("interrupted (SIGINT): nothing was submitted"), std::string::npos)
      << Describe(r);
  EXPECT_EQ(r.out.find("任务提交成功"), std::string::npos);
  // Ending at once still leaves the run's summary.
  Json summaryJson = Json::parse(ReadFileText(summaryPath), nullptr, false);
  EXPECT_EQ(summaryJson["outcome"], "interrupted") << summaryJson.dump();
  EXPECT_EQ(summaryJson["interrupted_phase"], "prepare") << summaryJson.dump();
  EXPECT_EQ(summaryJson["exit_status"], 130) << summaryJson.dump();
  EXPECT_TRUE(summaryJson["job_set_id"].is_null()) << summaryJson.dump();
}

struct AttachUsageCase {
  const char* name;
  std::vector<std::string> args;
  int exit_status;
};

class AttachUsage : public ::testing::TestWithParam<AttachUsageCase> {};

TEST_P(AttachUsage, RefusesBadCommandLines) {
  ProcessResult r = RunProcess(OrvaloBinary(), GetParam().args, {}, seconds(30));
  EXPECT_EQ(r.exit_status, GetParam().exit_status) << Describe(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttachUsage,
    ::testing::Values(AttachUsageCase{"NoJobSet", {"attach", "-o", "/tmp/x"}, 2},
                      AttachUsageCase{"NoOutput", {"attach", "js-1"}, 2},
                      AttachUsageCase{"EmptyJobSet", {"attach", "", "-o", "/tmp/x"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalo::testing
