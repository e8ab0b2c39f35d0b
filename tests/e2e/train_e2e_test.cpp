// End-to-end runs of the real `orvalo train` binary against the real simulator, from a
// real git repository, dataset and model to unpacked results and the training log copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/run_binary.h"
#include "e2e/e2e_support.h"
#include "testing/child_process.h"
#include "testing/scratch_dir.h"
#include "testing/sim_process.h"

namespace orvalo::testing {
namespace {

namespace fs = std::filesystem;

using e2e::WriteText;

void Git(const fs::path& repo, const std::string& args) {
  std::string cmd = "git -C '" + repo.string() +
                    "' -c user.email=t@example.com -c user.name=t -c init.defaultBranch=main " +
                    args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class TrainE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = fs::path(dir_.path()) / "repo";
    fs::create_directories(repo_);
    Git(repo_, "init -q");
    WriteText(repo_ / "README.md", "main branch\n");
    Git(repo_, "add -A");
    Git(repo_, "commit -q -m main");
    Git(repo_, "checkout -q -b feature");
    WriteText(repo_ / "src/train.py", "print('training')\n");
    WriteText(repo_ / "sub dir/a b.txt", "blank in the name\n");
    Git(repo_, "add -A");
    Git(repo_, "commit -q -m feature");
    Git(repo_, "checkout -q main");

    dataset_ = fs::path(dir_.path()) / "dataset";
    WriteText(dataset_ / "train.csv", "x,y\n1,2\n");
    WriteText(dataset_ / "nested/val.csv", "x,y\n3,4\n");
    model_ = fs::path(dir_.path()) / "model";
    WriteText(model_ / "weights.bin", std::string(4096, '\x7f'));
    out_ = fs::path(dir_.path()) / "out";
    logs_ = fs::path(dir_.path()) / "logs";
  }

  std::vector<std::string> TrainArgs(const std::string& command = "src/train.py") {
    return SimTrainRun(R"({"id":1,"code_repo_name":"repo","git_url":"file://)" + repo_.string() +
                           R"(","git_branch":"feature","git_password":"e2e-git-secret"})",
                       dataset_, out_)
        .Set("--command", command)
        .Set("--run_args", R"(["--lr = 0.01","epochs=3","--dataset=/x"])")
        .Set("--model_name",
             R"({"id":4,"name":"m","path":"m/v1","mount_path":")" + model_.string() + R"("})")
        .Build();
  }

  std::map<std::string, std::optional<std::string>> Env(const SimProcess& sim) {
    std::map<std::string, std::optional<std::string>> env;
    for (const auto& [k, v] : sim.Env()) env[k] = v;
    env["ORVALO_REMOTE_LOG_DIR"] = logs_.string();
    // The clone directories stay in the scratch dir.
    env["TMPDIR"] = fs::path(dir_.path()).string();
    return env;
  }

  ProcessResult RunTrain(const SimProcess& sim, const std::vector<std::string>& args) {
    return RunProcess(OrvaloBinary(), args, Env(sim), std::chrono::seconds(180));
  }

  ScratchDir dir_;
  fs::path repo_, dataset_, model_, out_, logs_;
};

std::string Describe(const ProcessResult& r) {
  return "exit " + std::to_string(r.exit_status) + "\n--- stdout\n" + r.out + "\n--- stderr\n" +
         r.err;
}

TEST_F(TrainE2E, CompletesAndUnpacksResultsWithLogCopy) {
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Running, seconds: 2}, {status: Completed}]\n"
                   "result_delay_seconds: 0\nlog_interval_seconds: 0.5\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  ProcessResult r = RunTrain(**sim, TrainArgs());
  ASSERT_EQ(r.exit_status, 0) << Describe(r);
  EXPECT_NE(r.out.find("Workflow started successfully!"), std::string::npos);

  // The result shows that the job ran with the branch's code, start command and arguments
  // (src/train.py exists only on the branch "feature").
  std::string summary = ReadFileText(out_ / "result/summary.txt");
  EXPECT_NE(summary.find("start command: src/train.py"), std::string::npos) << summary;
  EXPECT_NE(summary.find("lr=0.01"), std::string::npos) << summary;
  EXPECT_NE(summary.find("epochs=3"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("dataset=/x"), std::string::npos) << summary;
  EXPECT_NE(summary.find("sub dir/a b.txt"), std::string::npos) << summary;
  EXPECT_NE(summary.find("nested/val.csv"), std::string::npos) << summary;
  EXPECT_NE(summary.find("weights.bin"), std::string::npos) << summary;
  EXPECT_EQ(summary.find(".git/"), std::string::npos) << "the clone's .git was uploaded";

  // The archive is gone once unpacked.
  for (const auto& e : fs::recursive_directory_iterator(out_)) {
    std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".zip") || name.ends_with(".tar.gz")) << e.path();
  }

  // The log copy is named after the job set and holds the simulator's whole log.
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(logs_)) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].extension(), ".log");
  std::string jobset = copies[0].stem().string();
  EXPECT_NE(summary.find("job set: " + jobset), std::string::npos) << summary;
  EXPECT_EQ(ReadFileText(copies[0]), ReadFileText(out_ / "result/train.log"));

  // Secrets never reach the output.
  EXPECT_EQ(r.out.find("e2e-git-secret"), std::string::npos);
  EXPECT_EQ(r.err.find("e2e-git-secret"), std::string::npos);
  EXPECT_EQ(r.out.find((*sim)->password()), std::string::npos);
}

TEST_F(TrainE2E, TarGzResultAndTokenExpiringMidRunAreSurvived) {
  // Tokens live 3 s, and the job set runs until the run has met a refused token and logged
  // in again; later polls, log copies and the result fetch may meet refused tokens too.
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Running, until: advanced}, {status: Completed}]\n"
                   "result_delay_seconds: 0\nresult_format: tar.gz\ntoken_ttl_seconds: 3\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  ChildProcess child(OrvaloBinary(), TrainArgs(), Env(**sim));
  ASSERT_GT(child.pid(), 0) << child.Err();
  ASSERT_TRUE((*sim)->WaitForOutput("(expired token #1)", 1, std::chrono::seconds(120)))
      << (*sim)->Output() << child.Out();
  ASSERT_TRUE((*sim)->WaitForOutput("(token #2)", 1, std::chrono::seconds(60)))
      << (*sim)->Output() << child.Out();
  const std::string jobset = (*sim)->WaitJobSet();
  ASSERT_FALSE(jobset.empty()) << (*sim)->Output();
  auto advanced = (*sim)->Advance(jobset);
  ASSERT_TRUE(advanced) << advanced.error().text();
  ProcessResult r = child.Wait(std::chrono::seconds(180));
  ASSERT_EQ(r.exit_status, 0) << Describe(r);
  EXPECT_TRUE(fs::exists(out_ / "result/summary.txt"));
  // The first token was refused as expired, and the run went on with a second one.
  const std::string simOut = (*sim)->Output();
  const size_t expired = simOut.find("expired token #1");
  EXPECT_NE(expired, std::string::npos) << "the token never expired during the run:\n"
                                        << simOut;
  EXPECT_NE(simOut.find("token #2", expired == std::string::npos ? 0 : expired),
            std::string::npos)
      << "no exchange used a new token after the expiry:\n"
      << simOut;
}

struct FailureCase {
  const char* name;
  const char* scenario;
  const char* command;
  int exit_status;
  const char* expected;  // in stdout or stderr
};

class TrainE2EFailure : public TrainE2E, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TrainE2EFailure, EndsWithTheMessageAndStatus) {
  const FailureCase& c = GetParam();
  auto sim = SimProcess::Start({.scenario = c.scenario});
  ASSERT_TRUE(sim) << sim.error().text();
  ProcessResult r = RunTrain(**sim, TrainArgs(c.command));
  EXPECT_EQ(r.exit_status, c.exit_status) << Describe(r);
  EXPECT_NE((r.out + r.err).find(c.expected), std::string::npos) << Describe(r);
  // Nothing is left in the output directory as if it were a result.
  EXPECT_FALSE(fs::exists(out_ / "result/summary.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrainE2EFailure,
    ::testing::Values(
        FailureCase{"TerminalFailed", "statuses: [{status: Failed}]\n", "src/train.py", 2,
                    "远程任务执行失败:"},
        FailureCase{"StartCommandNotInRepository", "", "src/missing.py", 2,
                    "获取启动命令文件ID失败"},
        FailureCase{"LoginRefused", "config: {password: not-the-password}\n", "src/train.py", 2,
                    "获取token失败"},
        FailureCase{"SettingsUnavailable",
                    "faults: [{exchange: config, kind: http_500, count: 100}]\n", "src/train.py",
                    1, "初始化配置读取器失败"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalo::testing
