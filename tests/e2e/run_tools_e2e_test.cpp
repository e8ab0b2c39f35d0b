// End-to-end runs of the real `orvalo` binary against the real simulator for the tools
// around a training run: `train --detach` followed by `orvalo attach`, `orvalo status`
// (text and JSON), `train --dry-run` passing and failing on each of its checks without
// creating anything on the platform, `train --spec FILE`, the `--summary-json` file and
// quiet mode of a successful and of a failed run, the reason a failed job set gives (on the
// run's output, its summary and `status`), `orvalo logs` with --tail and -f, and the one
// JSON object of `train --detach --json`; the line naming the job set at its submission and
// the outcome as the last line of a run; a log copy directory that cannot be written; the
// exit statuses of `status`, `logs` and `attach` for an unknown job set and an unreachable
// platform.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "base/file_tail.h"
#include "cmd/run_binary.h"
#include "e2e/e2e_support.h"
#include "models/record.h"
#include "testing/child_process.h"
#include "testing/loopback_port.h"
#include "testing/scratch_dir.h"
#include "testing/sim_process.h"

namespace orvalo::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using e2e::WriteText;

using e2e::Describe;

// The exchanges that create something on the platform, as the simulator logs them.
constexpr const char* kCreatingExchanges[] = {"/wuq/v2/storage/presign", "/sim/storage/upload",
                                              "/apis/wuq/v2/app/submit", "/wuq/v2/jobs/submit"};

// The arguments that run `orvalo ARGS` through /bin/sh with its error stream joined to its
// standard output: one stream in the order the lines were written, as a terminal shows it.
std::vector<std::string> Joined(const std::vector<std::string>& args) {
  std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" 2>&1", OrvaloBinary()};
  sh.insert(sh.end(), args.begin(), args.end());
  return sh;
}

// The last line of `text`, without its newline.
std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// The one line of `text` that is a JSON object, parsed (discarded when there is none).
Json ObjectLine(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("{\"")) return Json::parse(line, nullptr, false);
  }
  return Json(Json::value_t::discarded);
}

class RunToolsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path());
    repo_ = root_ / "repo";
    dataset_ = root_ / "dataset";
    ASSERT_TRUE(e2e::MakeTrainInputs(root_));
    WriteText(dataset_ / "nested/val.csv", "x,y\n3,4\n");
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

  ProcessResult Orvalo(const SimProcess& sim, const std::vector<std::string>& args,
                       seconds timeout = seconds(120)) {
    return RunProcess(OrvaloBinary(), args, Env(sim), timeout);
  }

  static Json ReadJson(const fs::path& p) {
    auto j = Json::parse(ReadFileText(p), nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << p << ":\n" << ReadFileText(p);
    return j;
  }

  // Nothing was created on the platform: no creating exchange reached the simulator and
  // its state holds no package, binding or job set.
  static void ExpectNothingCreated(const SimProcess& sim) {
    const std::string log = sim.Output();
    for (const char* path : kCreatingExchanges) {
      EXPECT_EQ(log.find(path), std::string::npos) << path << " was called:\n" << log;
    }
    for (const char* sub : {"packages", "bindings", "jobsets"}) {
      fs::path d = sim.state_dir() / sub;
      EXPECT_TRUE(!fs::exists(d) || fs::is_empty(d)) << d;
    }
  }

  ScratchDir dir_;
  fs::path root_, repo_, dataset_, out_, logs_, tmp_;
};

TEST_F(RunToolsE2E, DetachThenStatusThenAttachToCompletion) {
  // The job set runs until the test moves it on, once `attach` follows it.
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Running, until: advanced}, {status: Completed}]\n"
                   "result_delay_seconds: 0\nlog_interval_seconds: 0.5\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  const fs::path detachSummary = root_ / "detach.json";
  ProcessResult d = Orvalo(**sim, Train({"--detach", "--summary-json", detachSummary.string()}));
  ASSERT_EQ(d.exit_status, 0) << Describe(d);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(d.out, m, std::regex("attach with: orvalo attach (\\S+) -o (\\S+) -f")))
      << d.out;
  const std::string jobset = m[1].str();
  EXPECT_EQ(m[2].str(), out_.string());
  EXPECT_NE(d.out.find("job set id: " + jobset + "\n"), std::string::npos) << d.out;
  // Submitted, never polled, nothing fetched, no claim of a finished workflow.
  EXPECT_NE((*sim)->Output().find("POST /wuq/v2/jobs/submit 200"), std::string::npos);
  EXPECT_EQ((*sim)->Output().find("/wuq/v2/jobs/details"), std::string::npos) << (*sim)->Output();
  EXPECT_EQ(d.out.find("任务提交成功，开始查询任务状态"), std::string::npos) << d.out;
  EXPECT_EQ(d.out.find("Workflow started successfully!"), std::string::npos) << d.out;
  EXPECT_FALSE(fs::exists(out_ / "result"));
  Json ds = ReadJson(detachSummary);
  EXPECT_EQ(ds["outcome"], "detached");
  EXPECT_EQ(ds["job_set_id"], jobset);
  EXPECT_EQ(ds["exit_status"], 0);
  EXPECT_GT(ds["bytes_uploaded"].get<int64_t>(), 0);

  // One look while it runs: one JSON object alone on standard output, on one line, and no
  // banner anywhere.
  ProcessResult s = Orvalo(**sim, {"status", jobset, "--json"});
  ASSERT_EQ(s.exit_status, 0) << Describe(s);
  Json running = Json::parse(s.out, nullptr, false);
  ASSERT_FALSE(running.is_discarded()) << s.out;
  ASSERT_TRUE(running.is_object()) << s.out;
  EXPECT_EQ(std::count(s.out.begin(), s.out.end(), '\n'), 1) << s.out;
  EXPECT_EQ(s.err.find("Environment Variables"), std::string::npos) << s.err;
  EXPECT_EQ(running["job_set_id"], jobset);
  EXPECT_EQ(running["status"], "Running");
  EXPECT_EQ(running["finished"], false);
  ASSERT_EQ(running["sub_tasks"].size(), 2u) << s.out;
  EXPECT_EQ(running["sub_tasks"][0]["local_job_id"], "1");
  EXPECT_EQ(running["sub_tasks"][0]["status"], "Running");
  EXPECT_EQ(running["sub_tasks"][1]["local_job_id"], "4");
  EXPECT_EQ(running["result"]["exists"], false);

  const fs::path attachSummary = root_ / "attach.json";
  ChildProcess attach(
      OrvaloBinary(),
      {"attach", jobset, "-o", out_.string(), "--summary-json", attachSummary.string()},
      Env(**sim));
  ASSERT_TRUE(attach.WaitForOutput("任务运行中，状态: Running", seconds(60))) << attach.Out();
  auto advanced = (*sim)->Advance(jobset);
  ASSERT_TRUE(advanced) << advanced.error().text();
  EXPECT_EQ(*advanced, "Completed");
  ProcessResult a = attach.Wait(seconds(120));
  ASSERT_EQ(a.exit_status, 0) << Describe(a);
  EXPECT_NE(ReadFileText(out_ / "result/summary.txt").find("job set: " + jobset),
            std::string::npos);
  EXPECT_EQ(ReadFileText(logs_ / (jobset + ".log")), ReadFileText(out_ / "result/train.log"));
  Json as = ReadJson(attachSummary);
  EXPECT_EQ(as["command"], "attach");
  EXPECT_EQ(as["outcome"], "succeeded");
  EXPECT_EQ(as["status"], "Completed");
  EXPECT_EQ(as["exit_status"], 0);
  EXPECT_TRUE(as["error"].is_null());
  EXPECT_GT(as["bytes_downloaded"].get<int64_t>(), 0);
  EXPECT_TRUE(as["phases_seconds"]["prepare"].is_null());
  EXPECT_TRUE(as["phases_seconds"]["run"].is_number());
  EXPECT_TRUE(as["phases_seconds"]["download"].is_number());
  EXPECT_EQ(as["log_copy"], (logs_ / (jobset + ".log")).string());

  // And once it has completed, as text: its own lines only, no banner.
  ProcessResult done = Orvalo(**sim, {"status", jobset});
  ASSERT_EQ(done.exit_status, 0) << Describe(done);
  EXPECT_EQ(done.out.find("===== Environment Variables ====="), std::string::npos) << done.out;
  EXPECT_EQ(done.out.rfind("job set: " + jobset + "\n", 0), 0u) << done.out;
  EXPECT_NE(done.out.find("job set: " + jobset + "\nstatus: Completed\n"), std::string::npos)
      << done.out;
  EXPECT_NE(done.out.find("  job 1: Completed on sim-cluster-1\n"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("result: ready (package "), std::string::npos) << done.out;
  EXPECT_EQ(done.out.find("request url"), std::string::npos) << done.out;
}

TEST_F(RunToolsE2E, StatusOfAnUnknownJobSetFails) {
  auto sim = SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();
  ProcessResult t = Orvalo(**sim, {"status", "no-such-set"});
  EXPECT_EQ(t.exit_status, 2) << Describe(t);
  EXPECT_NE(t.err.find("no job set \"no-such-set\""), std::string::npos) << t.err;
  EXPECT_EQ(t.out.find("status:"), std::string::npos) << t.out;

  ProcessResult j = Orvalo(**sim, {"status", "no-such-set", "--json"});
  EXPECT_EQ(j.exit_status, 2) << Describe(j);
  Json reply = Json::parse(j.out, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << j.out;
  EXPECT_EQ(reply["job_set_id"], "no-such-set");
  EXPECT_NE(reply["error"].get<std::string>().find("NotFound"), std::string::npos) << j.out;
}

TEST_F(RunToolsE2E, QuietSuccessfulRunWritesItsSummary) {
  // Still running at the first poll (5 s after the submission), so that there is a per-poll
  // line to leave out.
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Pending, seconds: 1}, {status: Running, seconds: 6}, "
                   "{status: Completed}]\nresult_delay_seconds: 0\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  const fs::path summary = root_ / "summary.json";
  ProcessResult r = Orvalo(**sim, Train({"-q", "--summary-json", summary.string()}));
  ASSERT_EQ(r.exit_status, 0) << Describe(r);
  // The dumps and the per-poll lines are gone, on both streams; every phase line and the
  // lines of the outcome stay.
  for (const char* dump :
       {"request url", "Get task status result:", "get result details resp:", "训练任务提交参数：",
        "提交训练任务结果：", "Submit 训练 task result:", "代码绑定结果：", "数据集绑定结果：",
        "build train req resource is", "Starting remote ML task with", "Code Config:",
        "Resource: {", "Run Args:", "orvalo service config:", "任务运行中", "任务状态数据为空"}) {
    EXPECT_EQ(r.out.find(dump), std::string::npos) << dump << "\n" << r.out;
    EXPECT_EQ(r.err.find(dump), std::string::npos) << dump << "\n" << r.err;
  }
  for (const char* kept :
       {"===== Environment Variables =====", "获取token成功", "获取clusterID成功： sim-cluster-1",
        "开始准备代码", "代码上传成功，开始代码定版", "代码定版成功", "开始准备数据集",
        "数据集上传成功，开始数据集定版", "数据集定版成功", "任务提交成功，开始查询任务状态",
        "任务完成，状态: Completed", "成功获取任务结果", "Workflow started successfully!",
        " completed: results in "}) {
    EXPECT_NE(r.out.find(kept), std::string::npos) << kept << "\n" << r.out;
  }
  Json s = ReadJson(summary);
  ASSERT_TRUE(s.is_object());
  const std::string jobset = s["job_set_id"].get<std::string>();
  EXPECT_FALSE(jobset.empty());
  EXPECT_EQ(s["command"], "train");
  EXPECT_EQ(s["status"], "Completed");
  EXPECT_EQ(s["outcome"], "succeeded");
  EXPECT_EQ(s["exit_status"], 0);
  EXPECT_TRUE(s["error"].is_null());
  for (const char* phase : {"prepare", "queue", "run", "download"}) {
    EXPECT_TRUE(s["phases_seconds"][phase].is_number()) << phase << " " << s.dump();
    EXPECT_GE(s["phases_seconds"][phase].get<double>(), 0.0);
  }
  // The dataset alone is 16 bytes; code, dataset and the archive went through the client.
  EXPECT_GT(s["bytes_uploaded"].get<int64_t>(), 16);
  EXPECT_EQ(s["bytes_downloaded"].get<int64_t>() > 0, true);
  EXPECT_EQ(s["output_dir"], out_.string());
  EXPECT_EQ(s["log_copy"], (logs_ / (jobset + ".log")).string());
  EXPECT_TRUE(fs::exists(logs_ / (jobset + ".log")));
  // Written atomically: no temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find("summary.json.tmp"), std::string::npos);
  }
}

TEST_F(RunToolsE2E, FailedRunWritesItsSummary) {
  auto sim = SimProcess::Start({.scenario = "statuses: [{status: Failed}]\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  const fs::path summary = root_ / "failed.json";
  ProcessResult r = Orvalo(**sim, Train({"--summary-json", summary.string()}));
  ASSERT_EQ(r.exit_status, 2) << Describe(r);
  // Without -q the dumps stay as they were.
  EXPECT_NE(r.out.find("request url"), std::string::npos);
  Json s = ReadJson(summary);
  EXPECT_EQ(s["outcome"], "failed");
  EXPECT_EQ(s["status"], "Failed");
  EXPECT_EQ(s["exit_status"], 2);
  EXPECT_EQ(s["error"], "远程任务执行失败: Failed");
  EXPECT_TRUE(s["phases_seconds"]["download"].is_null());
  EXPECT_FALSE(s["job_set_id"].is_null());

  // A run that ends through the logger (its parameters cannot be parsed) reports status 1.
  const fs::path early = root_ / "early.json";
  ProcessResult e = Orvalo(**sim, Train({"--summary-json", early.string(), "-a", "not json"}));
  ASSERT_EQ(e.exit_status, 1) << Describe(e);
  Json es = ReadJson(early);
  EXPECT_EQ(es["exit_status"], 1);
  EXPECT_EQ(es["outcome"], "failed");
  EXPECT_TRUE(es["job_set_id"].is_null());
  EXPECT_NE(es["error"].get<std::string>().find("Failed to parse parameters"), std::string::npos)
      << es.dump();
}

TEST_F(RunToolsE2E, ASummaryThatCannotBeWrittenStopsTheRunBeforeAnyUploadAndNoOldOneSurvives) {
  auto sim = SimProcess::Start({.scenario = "statuses: [{status: Failed}]\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  // A directory that exists but takes no new file, for root too.
  ProcessResult r = Orvalo(**sim, Train({"--summary-json", "/proc/orvalo-summary.json"}));
  EXPECT_EQ(r.exit_status, 2) << Describe(r);
  EXPECT_NE(r.err.find("--summary-json /proc/orvalo-summary.json: directory /proc cannot be "
                       "written"),
            std::string::npos)
      << Describe(r);
  EXPECT_EQ((*sim)->Output().find("/sim/storage/upload"), std::string::npos) << (*sim)->Output();
  EXPECT_EQ(r.out.find("任务提交成功"), std::string::npos);

  // An older run's summary at the path is gone as soon as a new run starts, whatever way
  // that run then ends: here its parameters cannot be parsed.
  const fs::path summary = root_ / "again.json";
  WriteText(summary, "{\"outcome\":\"succeeded\",\"job_set_id\":\"old\"}\n");
  ProcessResult e = Orvalo(**sim, Train({"--summary-json", summary.string(), "-a", "not json"}));
  ASSERT_EQ(e.exit_status, 1) << Describe(e);
  Json s = ReadJson(summary);
  EXPECT_EQ(s["outcome"], "failed") << s.dump();
  EXPECT_TRUE(s["job_set_id"].is_null()) << s.dump();
}

TEST_F(RunToolsE2E, AFailedJobSetGivesItsReasonEverywhere) {
  // Long enough running for a log of more than 20 lines, then a failure with a reason.
  auto sim = SimProcess::Start({.scenario = "statuses: [{status: Running, seconds: 3}, "
                                            "{status: Failed, remark: \"CUDA out of memory\"}]\n"
                                            "log_interval_seconds: 0.05\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  const fs::path summary = root_ / "summary.json";
  // Quiet mode leaves the dumps out, never the reason or the log's end.
  ProcessResult r = Orvalo(**sim, Train({"-q", "--summary-json", summary.string()}));
  ASSERT_EQ(r.exit_status, 2) << Describe(r);
  const std::string jobset = ReadJson(summary)["job_set_id"].get<std::string>();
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
  Json s = ReadJson(summary);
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
  Json look = Json::parse(j.out, nullptr, false);
  EXPECT_EQ(look["remark"], "CUDA out of memory") << j.out;
  EXPECT_EQ(look["sub_tasks"][0]["remark"], "CUDA out of memory") << j.out;
  EXPECT_EQ(look["sub_tasks"][0]["cluster_name"], "default") << j.out;
  EXPECT_TRUE(look["sub_tasks"][0]["end_time"].is_string()) << j.out;
}

TEST_F(RunToolsE2E, AQuietRunNamesItsJobSetAtSubmissionAndEndsWithItsReason) {
  // The job set runs until the test moves it on, so the submission line is seen while it
  // still runs.
  auto sim = SimProcess::Start({.scenario = "statuses: [{status: Running, until: advanced}, "
                                            "{status: Failed, remark: \"CUDA out of memory\"}]\n"
                                            "log_interval_seconds: 0.2\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  ChildProcess run("/bin/sh", Joined(Train({"-q", "--json"})), Env(**sim));
  ASSERT_TRUE(run.WaitForOutput(" submitted; follow with: orvalo logs ", seconds(90)))
      << run.Out() << run.Err();
  const std::string jobset = (*sim)->WaitJobSet();
  ASSERT_FALSE(jobset.empty());
  EXPECT_NE(run.Out().find("job set " + jobset + " submitted; follow with: orvalo logs " + jobset +
                           " -f\n"),
            std::string::npos)
      << run.Out();
  auto advanced = (*sim)->Advance(jobset);
  ASSERT_TRUE(advanced) << advanced.error().text();
  EXPECT_EQ(*advanced, "Failed");
  ProcessResult r = run.Wait(seconds(120));
  ASSERT_EQ(r.exit_status, 2) << Describe(r);

  // The outcome is the last line, after today's lines and the usage.
  const fs::path copy = logs_ / (jobset + ".log");
  EXPECT_EQ(LastLine(r.out), "orvalo: job set " + jobset +
                                 " failed: CUDA out of memory (log: " + copy.string() + ")")
      << r.out;
  const size_t workflow = r.out.find("Workflow failed with error: 远程任务执行失败:\n");
  const size_t error = r.out.find("Error: 远程任务执行失败:\n");
  ASSERT_NE(workflow, std::string::npos) << r.out;
  ASSERT_NE(error, std::string::npos) << r.out;
  EXPECT_LT(workflow, error);
  EXPECT_NE(r.out.find("Usage", error), std::string::npos) << r.out;

  // The JSON object holds the reason and no command to attach to an ended job set; the
  // submission line is not in it.
  Json id = ObjectLine(r.out);
  ASSERT_TRUE(id.is_object()) << r.out;
  EXPECT_EQ(id["job_set_id"], jobset);
  EXPECT_EQ(id["status"], "Failed");
  EXPECT_TRUE(id["attach_command"].is_null()) << id.dump();
  EXPECT_EQ(id["reason"], "CUDA out of memory");
  EXPECT_EQ(id.size(), 4u) << id.dump();
}

TEST_F(RunToolsE2E, ARunThatSubmitsNothingEndsWithThatAndItsReason) {
  auto sim = SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();
  const fs::path spec = root_ / "run.yaml";
  WriteText(spec, "no_such_option: 1\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantLast;  // the start of the last line
  };
  const std::vector<Case> cases = {
      {"branch typo",
       e2e::TrainArgs(R"({"id":1,"code_repo_name":"repo","git_url":"file://)" + repo_.string() +
                          R"(","git_branch":"mian"})",
                      dataset_, out_),
       "orvalo: no job set submitted: 克隆失败: "},
      {"missing dataset", e2e::TrainArgs(e2e::RepoCodeConfig(repo_), root_ / "none", out_),
       "orvalo: no job set submitted: "},
      {"task file", Train({"--spec", spec.string()}), "orvalo: no job set submitted: "},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunProcess("/bin/sh", Joined(c.args), Env(**sim), seconds(120));
    EXPECT_EQ(r.exit_status, 2) << c.name << "\n" << Describe(r);
    EXPECT_TRUE(LastLine(r.out).starts_with(c.wantLast)) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("\nError: "), std::string::npos) << c.name << "\n" << r.out;
  }
  // Code may have been prepared beside a dataset that failed; no job set was submitted.
  EXPECT_EQ((*sim)->Output().find("/wuq/v2/jobs/submit"), std::string::npos) << (*sim)->Output();
}

TEST_F(RunToolsE2E, AnUnwritableLogDirectoryIsAWarningBeforeAnyUploadAndTheRunGoesOn) {
  auto sim = SimProcess::Start({.scenario = "result_delay_seconds: 0\n"
                                            "statuses: [{status: Completed}]\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  // No one can create a directory there, not even root.
  const std::string logDir = "/proc/orvalo-logs";
  ProcessResult r =
      RunProcess("/bin/sh", Joined(Train({"--json"})),
                 e2e::SimEnv(**sim, {{"ORVALO_REMOTE_LOG_DIR", logDir}, {"TMPDIR", tmp_.string()}}),
                 seconds(120));
  ASSERT_EQ(r.exit_status, 0) << Describe(r);
  const size_t warning = r.out.find("log copy directory " + logDir + " cannot be written: ");
  ASSERT_NE(warning, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(set ORVALO_REMOTE_LOG_DIR to a directory you can write)", warning),
            std::string::npos)
      << r.out;
  const size_t prepare = r.out.find("开始准备代码");
  ASSERT_NE(prepare, std::string::npos) << r.out;
  EXPECT_LT(warning, prepare) << r.out;
  EXPECT_TRUE(fs::exists(out_ / "result/summary.txt"));
  Json id = ObjectLine(r.out);
  ASSERT_TRUE(id.is_object()) << r.out;
  EXPECT_EQ(id["status"], "Completed");
  EXPECT_TRUE(id["attach_command"].is_null()) << id.dump();
  EXPECT_EQ(id["reason"], "");
}

TEST_F(RunToolsE2E, LookingCommandsTellAnUnknownJobSetFromAnUnreachablePlatform) {
  auto sim = SimProcess::Start({.scenario = "statuses: [{status: Running, until: advanced}, "
                                            "{status: Completed}]\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  ProcessResult d = Orvalo(**sim, Train({"--detach"}));
  ASSERT_EQ(d.exit_status, 0) << Describe(d);
  const std::string jobset = (*sim)->WaitJobSet();
  ASSERT_FALSE(jobset.empty());
  // A platform that cannot be reached (settings naming a port no one listens on), one that
  // refuses the login (settings with another password) and a configuration server that
  // cannot be reached.
  const int deadPort = FreeLoopbackPort();
  auto other = SimProcess::Start(
      {.scenario = "config: {baseUrl: \"http://127.0.0.1:" + std::to_string(deadPort) + "\"}\n"});
  ASSERT_TRUE(other) << other.error().text();
  auto refusing = SimProcess::Start({.scenario = "config: {password: \"not-the-password\"}\n"});
  ASSERT_TRUE(refusing) << refusing.error().text();
  struct Case {
    std::string name;
    const SimProcess* sim;
    std::map<std::string, std::optional<std::string>> extraEnv;
    std::string jobSet;
    int want;
  };
  const std::vector<Case> cases = {
      {"unknown job set", sim->get(), {}, "no-such-set", 2},
      {"platform unreachable", other->get(), {}, jobset, 1},
      {"login refused", refusing->get(), {}, jobset, 1},
      {"configuration server unreachable",
       sim->get(),
       {{"NACOS_PORT", std::to_string(deadPort)}},
       jobset,
       1},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::optional<std::string>> env = Env(*c.sim);
    for (const auto& [k, v] : c.extraEnv) env[k] = v;
    for (const std::vector<std::string>& command : {std::vector<std::string>{"status", c.jobSet},
                                                    {"status", c.jobSet, "--json"},
                                                    {"logs", c.jobSet},
                                                    {"attach", c.jobSet, "-o", out_.string()}}) {
      ProcessResult r = RunProcess(OrvaloBinary(), command, env, seconds(120));
      EXPECT_EQ(r.exit_status, c.want) << c.name << ": " << command[0] << "\n" << Describe(r);
    }
  }
  (void)(*sim)->Advance(jobset);
}

TEST_F(RunToolsE2E, DetachJsonThenFollowAndTailTheLog) {
  // The job set runs until the test moves it on.
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Running, until: advanced}, {status: Completed}]\n"
                   "log_interval_seconds: 0.2\n"});
  ASSERT_TRUE(sim) << sim.error().text();

  // One JSON object, alone on standard output; the banner and the run's lines on stderr.
  ProcessResult d = Orvalo(**sim, Train({"--detach", "--json"}));
  ASSERT_EQ(d.exit_status, 0) << Describe(d);
  Json id = Json::parse(d.out, nullptr, false);
  ASSERT_TRUE(id.is_object()) << d.out;
  EXPECT_EQ(std::count(d.out.begin(), d.out.end(), '\n'), 1) << d.out;
  EXPECT_EQ(id.size(), 4u) << d.out;
  EXPECT_EQ(id["reason"], "") << d.out;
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

struct DryRunCase {
  const char* name;
  std::function<void(TrainCommandLine*)> change;
  int exit_status;
  const char* line;  // expected in standard output
};

class DryRunE2E : public RunToolsE2E {};

TEST_F(DryRunE2E, PassesAndFailsOnEachCheckWithoutCreatingAnything) {
  auto sim = SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();
  WriteText(root_ / "a-file", "not a directory\n");
  WriteText(root_ / "bad-data/ok.csv", "1\n");
  fs::create_symlink(root_ / "gone.csv", root_ / "bad-data/link.csv");

  const std::vector<DryRunCase> cases = {
      {"passes", [](auto*) {}, 0, "dry-run: all 9 checks passed; nothing was created"},
      {"unknown cluster",
       [](auto* a) { a->Set("--resource", R"({"clusterID":"no-such-cluster"})"); }, 1,
       "dry-run: cluster FAILED: no cluster with id \"no-such-cluster\" on the platform"},
      {"missing branch",
       [this](auto* a) {
         a->Set("--code_config",
                R"({"git_url":"file://)" + repo_.string() + R"(","git_branch":"nope"})");
       },
       1, "dry-run: repository FAILED: branch \"nope\" not found in the repository"},
      {"missing start file", [](auto* a) { a->Set("--command", "src/missing.py"); }, 1,
       "dry-run: start file FAILED: start file \"src/missing.py\" is not a file of the branch"},
      {"missing dataset",
       [this](auto* a) {
         a->Set("--dataset", R"({"mount_path":")" + (root_ / "no-data").string() + R"("})");
       },
       1, "dry-run: dataset FAILED: stat "},
      {"unreadable dataset",
       [this](auto* a) {
         a->Set("--dataset", R"({"mount_path":")" + (root_ / "bad-data").string() + R"("})");
       },
       1, "/bad-data/link.csv: no such file or directory"},
      {"unwritable output",
       [this](auto* a) { a->Set("--task_output", (root_ / "a-file/out").string()); }, 1,
       "dry-run: output directory FAILED: "},
      {"invalid options", [](auto* a) { a->Set("--image", "0"); }, 1,
       "dry-run: options FAILED: image is required"},
  };
  for (const DryRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrainCommandLine args = SimTrainRun(e2e::RepoCodeConfig(repo_), dataset_, out_);
    c.change(&args);
    ProcessResult r = Orvalo(**sim, args.Build({"--dry-run"}));
    EXPECT_EQ(r.exit_status, c.exit_status) << Describe(r);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << Describe(r);
    // One line per check and nothing of the exchanges.
    EXPECT_EQ(r.out.find("request url"), std::string::npos) << r.out;
    if (c.exit_status != 0) {
      EXPECT_NE(r.out.find("checks failed"), std::string::npos) << r.out;
    } else {
      for (const char* check :
           {"options ok", "settings ok", "login ok", "cluster ok", "repository ok",
            "start file ok: src/train.py", "dataset ok: ", "model ok", "output directory ok"}) {
        EXPECT_NE(r.out.find(std::string("dry-run: ") + check), std::string::npos) << r.out;
      }
      EXPECT_NE(r.out.find(": 2 files, "), std::string::npos) << r.out;
    }
  }
  ExpectNothingCreated(**sim);
  // The temporary code and clone directories are gone again; no output directory was made.
  EXPECT_TRUE(fs::is_empty(tmp_)) << fs::directory_iterator(tmp_)->path();
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(RunToolsE2E, SpecFileAloneOverriddenAndRefused) {
  auto sim = SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();
  const fs::path spec = root_ / "run.yaml";
  WriteText(spec,
            "# the run, under version control\n"
            "code_config:\n"
            "  id: 1\n"
            "  code_repo_name: repo\n"
            "  git_url: file://" +
                repo_.string() +
                "\n"
                "  git_branch: main\n"
                "resource:\n"
                "  clusterID: sim-cluster-1\n"
                "  resources:\n"
                "    - {type: CPU, name: c1, availableValue: 2, number: 1}\n"
                "image: 7\n"
                "command: src/train.py\n"
                "run_args: [epochs=3]\n"
                "dataset: {id: 3, name: ds, version: 1, mount_path: " +
                dataset_.string() +
                "}\n"
                "task_output: " +
                out_.string() + "\n");

  // The file alone is a complete, valid run.
  ProcessResult alone = Orvalo(**sim, {"train", "--spec", spec.string(), "--dry-run"});
  EXPECT_EQ(alone.exit_status, 0) << Describe(alone);
  EXPECT_NE(alone.out.find("all 9 checks passed"), std::string::npos) << alone.out;

  // An option on the command line wins over the file's value.
  ProcessResult over = Orvalo(**sim, {"train", "--spec", spec.string(), "--dry-run", "-r",
                                      R"({"clusterID":"sim-cluster-9"})"});
  EXPECT_EQ(over.exit_status, 1) << Describe(over);
  EXPECT_NE(over.out.find("no cluster with id \"sim-cluster-9\""), std::string::npos) << over.out;

  // And the file runs for real: the job gets what the file describes.
  ProcessResult run = Orvalo(**sim, {"train", "--spec", spec.string(), "-a", R"(["epochs=5"])"});
  ASSERT_EQ(run.exit_status, 0) << Describe(run);
  const std::string args = ReadFileText(out_ / "result/args.json");
  EXPECT_NE(args.find("\"epochs\""), std::string::npos) << args;
  EXPECT_NE(args.find("\"5\""), std::string::npos) << args;
  EXPECT_NE(run.out.find("Image: 7\n"), std::string::npos) << run.out;

  struct Bad {
    std::string text;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {"image: 7\ncommand: x.py\ncode_config:\n  git_url: u\n  git_brach: main\n",
       "line 5: unknown key \"code_config.git_brach\""},
      {"image: seven\n", "line 1: \"image\" must be an integer"},
      {"{\"image\": 7,\n \"colour\": \"blue\"}\n", "line 2: unknown key \"colour\""},
      {"resource:\n  clusterID: c\n  resources: {type: CPU}\n",
       "line 3: \"resource.resources\" must be a list"},
      // A byte that is not UTF-8 in a nested text: refused, not a crash.
      {"dataset: {name: \xff}\n", "line 1: \"dataset.name\" is not valid UTF-8 text"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    WriteText(root_ / "bad.yaml", b.text);
    ProcessResult r = Orvalo(**sim, {"train", "--spec", (root_ / "bad.yaml").string()});
    EXPECT_EQ(r.exit_status, 2) << Describe(r);
    EXPECT_NE(r.err.find("spec file " + (root_ / "bad.yaml").string() + ", " + b.message),
              std::string::npos)
        << r.err;
  }
  // Without the file the options stay required.
  ProcessResult none = Orvalo(**sim, {"train", "-i", "7"});
  EXPECT_EQ(none.exit_status, 2) << Describe(none);
  EXPECT_NE(none.err.find("is required"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace orvalo::testing
