// End-to-end runs of the real `orvalo` binary for the commands around the local job set
// history: `list` after detached and attached runs against the simulator (text, --json,
// --refresh), two detached runs at once, the completion scripts in a real bash (and zsh
// when present), and the manual pages the build made, rendered by man.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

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
using Env = std::map<std::string, std::optional<std::string>>;

class HistoryCommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path());
    repo_ = root_ / "repo";
    dataset_ = root_ / "dataset";
    ASSERT_TRUE(e2e::MakeTrainInputs(root_));
    home_ = root_ / "home";
    fs::create_directories(home_);
    fs::create_directories(root_ / "tmp");
  }

  // A temporary HOME, and the default state directory below it.
  Env BaseEnv() {
    return {{"HOME", home_.string()},
            {"XDG_STATE_HOME", std::nullopt},
            {"TMPDIR", (root_ / "tmp").string()},
            {"ORVALO_REMOTE_LOG_DIR", (root_ / "logs").string()}};
  }
  Env SimEnv(const SimProcess& sim) { return e2e::SimEnv(sim, BaseEnv()); }
  fs::path HistoryFile() const { return home_ / ".local/state/orvalo/history.jsonl"; }

  std::vector<std::string> Train(const std::string& out, std::vector<std::string> extra = {}) {
    return e2e::TrainArgs(e2e::RepoCodeConfig(repo_), dataset_, root_ / out, extra);
  }

  static std::string JobSetOf(const ProcessResult& r) {
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("job set id: (\\S+)\n"))) return "";
    return m[1].str();
  }

  static Json ParseJson(const std::string& text) {
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
  }

  ScratchDir dir_;
  fs::path root_, repo_, dataset_, home_;
};

TEST_F(HistoryCommandsE2E, ListShowsRunsNewestFirstAndRefreshUpdatesThem) {
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Running, until: advanced}, {status: Completed}]\n"
                   "result_delay_seconds: 0\nlog_interval_seconds: 0.5\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  ProcessResult d1 =
      RunProcess(OrvaloBinary(), Train("out1", {"--detach"}), SimEnv(**sim), seconds(120));
  ASSERT_EQ(d1.exit_status, 0) << e2e::Describe(d1);
  ProcessResult d2 =
      RunProcess(OrvaloBinary(), Train("out2", {"--detach"}), SimEnv(**sim), seconds(120));
  ASSERT_EQ(d2.exit_status, 0) << e2e::Describe(d2);
  const std::string id1 = JobSetOf(d1), id2 = JobSetOf(d2);
  ASSERT_FALSE(id1.empty()) << d1.out;
  ASSERT_FALSE(id2.empty()) << d2.out;

  // The attached run follows its job set until the test moves it on.
  ChildProcess attached(OrvaloBinary(), Train("out3"), SimEnv(**sim));
  ASSERT_TRUE(attached.WaitForOutput("任务运行中，状态: Running", seconds(120))) << attached.Out();
  const std::string id3 = (*sim)->WaitJobSet(3);
  ASSERT_TRUE((*sim)->Advance(id3));
  ProcessResult a = attached.Wait(seconds(120));
  ASSERT_EQ(a.exit_status, 0) << e2e::Describe(a);

  struct stat st {};
  ASSERT_EQ(::stat(HistoryFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Text: a header and one line per job set, newest first, no banner; the output needs no
  // platform (the list runs without the simulator's address).
  ProcessResult text = RunProcess(OrvaloBinary(), {"list"}, BaseEnv());
  ASSERT_EQ(text.exit_status, 0) << e2e::Describe(text);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out.find("Environment Variables"), std::string::npos) << text.out;
  const std::regex row("(\\S+) +\\S+ +(\\S+) +sim-cluster-1 +7 +src/train.py +(\\S+)");
  std::vector<std::string> rows;
  for (std::sregex_iterator it(text.out.begin(), text.out.end(), row), end; it != end; ++it) {
    rows.push_back((*it)[1].str() + " " + (*it)[2].str() + " " +
                   fs::path((*it)[3].str()).filename().string());
  }
  EXPECT_EQ(rows,
            (std::vector<std::string>{id3 + " Completed out3", id2 + " - out2", id1 + " - out1"}))
      << text.out;
  EXPECT_EQ(text.out.rfind("JOB SET", 0), 0u) << text.out;

  // JSON: one array, the same order, every field; --limit cuts the oldest.
  ProcessResult json = RunProcess(OrvaloBinary(), {"list", "--json", "--limit", "2"}, BaseEnv());
  ASSERT_EQ(json.exit_status, 0) << e2e::Describe(json);
  Json list = ParseJson(json.out);
  ASSERT_TRUE(list.is_array()) << json.out;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id3);
  EXPECT_EQ(list[0]["status"], "Completed");
  EXPECT_EQ(list[0]["server"], "127.0.0.1:" + std::to_string((*sim)->port()));
  EXPECT_EQ(list[0]["cluster"], "sim-cluster-1");
  EXPECT_EQ(list[0]["image"], 7);
  EXPECT_EQ(list[0]["start_file"], "src/train.py");
  EXPECT_EQ(list[0]["repository"], "file://" + repo_.string());
  EXPECT_EQ(list[0]["output"], (root_ / "out3").string());
  EXPECT_TRUE(IsRFC3339(list[0]["time"].get<std::string>())) << list[0];
  EXPECT_EQ(list[1]["id"], id2);
  EXPECT_EQ(list[1]["status"], "");

  // The first detached job set finishes; --refresh asks the platform and stores the answers.
  ASSERT_TRUE((*sim)->Advance(id1));
  ProcessResult refreshed =
      RunProcess(OrvaloBinary(), {"list", "--refresh", "--json"}, SimEnv(**sim));
  ASSERT_EQ(refreshed.exit_status, 0) << e2e::Describe(refreshed);
  list = ParseJson(refreshed.out);
  ASSERT_EQ(list.size(), 3u) << refreshed.out;
  EXPECT_EQ(list[2]["id"], id1);
  EXPECT_EQ(list[2]["status"], "Completed");
  EXPECT_EQ(list[1]["status"], "Running");
  // Stored: a plain list, without the platform, shows it too.
  list = ParseJson(RunProcess(OrvaloBinary(), {"list", "--json"}, BaseEnv()).out);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["status"], "Completed");

  // A damaged line is skipped with one warning.
  std::ofstream(HistoryFile(), std::ios::app) << "{not json\n";
  ProcessResult damaged = RunProcess(OrvaloBinary(), {"list", "--json"}, BaseEnv());
  ASSERT_EQ(damaged.exit_status, 0) << e2e::Describe(damaged);
  EXPECT_EQ(ParseJson(damaged.out).size(), 3u);
  EXPECT_NE(damaged.err.find("skipped 1 damaged line"), std::string::npos) << damaged.err;
  EXPECT_EQ(std::count(damaged.err.begin(), damaged.err.end(), '\n'), 1) << damaged.err;

  // A run killed mid-write leaves a cut-off last line: the next run's record is still whole,
  // and its status update lands too.
  std::ofstream(HistoryFile(), std::ios::app)
      << R"({"id":"7002","time":"2024-05-01T10:00:00Z","ser)";
  ProcessResult d4 =
      RunProcess(OrvaloBinary(), Train("out4", {"--detach"}), SimEnv(**sim), seconds(120));
  ASSERT_EQ(d4.exit_status, 0) << e2e::Describe(d4);
  const std::string id4 = JobSetOf(d4);
  ASSERT_FALSE(id4.empty()) << d4.out;
  ASSERT_TRUE((*sim)->Advance(id4));
  refreshed = RunProcess(OrvaloBinary(), {"list", "--refresh", "--json"}, SimEnv(**sim));
  ASSERT_EQ(refreshed.exit_status, 0) << e2e::Describe(refreshed);
  EXPECT_NE(refreshed.err.find("skipped 2 damaged lines"), std::string::npos) << refreshed.err;
  list = ParseJson(RunProcess(OrvaloBinary(), {"list", "--json"}, BaseEnv()).out);
  ASSERT_EQ(list.size(), 4u) << list;
  EXPECT_EQ(list[0]["id"], id4);
  EXPECT_EQ(list[0]["status"], "Completed");
  EXPECT_EQ(list[0]["output"], (root_ / "out4").string());
}

TEST_F(HistoryCommandsE2E, TwoDetachedRunsAtOnceLeaveTwoWholeLines) {
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Running, until: advanced}, {status: Completed}]\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  ChildProcess first(OrvaloBinary(), Train("out1", {"--detach"}), SimEnv(**sim));
  ChildProcess second(OrvaloBinary(), Train("out2", {"--detach"}), SimEnv(**sim));
  ProcessResult r1 = first.Wait(seconds(120));
  ProcessResult r2 = second.Wait(seconds(120));
  ASSERT_EQ(r1.exit_status, 0) << e2e::Describe(r1);
  ASSERT_EQ(r2.exit_status, 0) << e2e::Describe(r2);

  const std::string text = ReadFileText(HistoryFile());
  std::set<std::string> ids;
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); lines++) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << text;
    Json line = ParseJson(text.substr(at, end - at));
    ids.insert(line.value("id", ""));
    at = end + 1;
  }
  EXPECT_EQ(lines, 2u) << text;
  const std::vector<std::string> submitted = (*sim)->JobSets();
  EXPECT_EQ(ids, std::set<std::string>(submitted.begin(), submitted.end())) << text;
}

// Completing in a real bash with the generated script loaded: the COMP_* variables as bash
// sets them for the command line typed so far, then the completion function.
TEST_F(HistoryCommandsE2E, CompletionScriptsCompleteCommandsOptionsAndJobSets) {
  const fs::path bashScript = root_ / "orvalo.bash";
  ProcessResult gen = RunProcess(OrvaloBinary(), {"completion", "bash"}, BaseEnv());
  ASSERT_EQ(gen.exit_status, 0) << e2e::Describe(gen);
  EXPECT_EQ(gen.out.find("Environment Variables"), std::string::npos);
  e2e::WriteText(bashScript, gen.out);
  ProcessResult syntax = RunProcess("/bin/bash", {"-n", bashScript.string()});
  EXPECT_EQ(syntax.exit_status, 0) << e2e::Describe(syntax);

  // One job set in the history, for the job set argument of attach and status.
  e2e::WriteText(HistoryFile(), R"({"id":"js-42","time":"2024-05-01T10:00:00Z"})"
                                "\n");
  const std::string complete =
      "source \"$1\"; shift\n"
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=()\n"
      "_orvalo\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"at"}, "attach\n"},
      {{"train", "--ta"}, "--task_output\n"},
      {{"list", "--re"}, "--refresh\n"},
      {{"completion", "z"}, "zsh\n"},
      {{"status", ""}, "js-42\n"},
      {{"attach", "js"}, "js-42\n"},
      {{"train", "--image", ""}, "\n"},  // a value: nothing to offer
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-c", complete, "bash", bashScript.string(), OrvaloBinary()};
    args.insert(args.end(), c.words.begin(), c.words.end());
    ProcessResult r = RunProcess("/bin/bash", args, BaseEnv());
    EXPECT_EQ(r.exit_status, 0) << e2e::Describe(r);
    EXPECT_EQ(r.out, c.want) << c.words.front() << " " << c.words.back() << "\n" << r.err;
  }

  ProcessResult zsh = RunProcess(OrvaloBinary(), {"completion", "zsh"}, BaseEnv());
  ASSERT_EQ(zsh.exit_status, 0) << e2e::Describe(zsh);
  EXPECT_EQ(zsh.out.rfind("#compdef orvalo\n", 0), 0u) << zsh.out;
  if (fs::exists("/bin/zsh")) {
    e2e::WriteText(root_ / "_orvalo", zsh.out);
    ProcessResult check = RunProcess("/bin/zsh", {"-n", (root_ / "_orvalo").string()});
    EXPECT_EQ(check.exit_status, 0) << e2e::Describe(check);
  }

  ProcessResult bad = RunProcess(OrvaloBinary(), {"completion", "fish"}, BaseEnv());
  EXPECT_EQ(bad.exit_status, 2) << e2e::Describe(bad);
}

// Each manual page the build made renders, and there is one per command of the help.
TEST_F(HistoryCommandsE2E, ManualPagesRender) {
  const fs::path dir = fs::path(OrvaloBinary()).parent_path() / "man/man1";
  ASSERT_TRUE(fs::is_directory(dir)) << dir << ": build the man-pages target (needs help2man)";
  std::set<std::string> pages;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string page = entry.path().stem().string();
    pages.insert(page);
    ProcessResult r = RunProcess("/usr/bin/man", {"-l", "-P", "cat", entry.path().string()},
                                 {{"MANWIDTH", "100"}});
    EXPECT_EQ(r.exit_status, 0) << page << "\n" << e2e::Describe(r);
    EXPECT_NE(r.out.find("NAME"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(page + " - "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SYNOPSIS"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Environment Variables"), std::string::npos) << r.out;
  }
  for (const char* want : {"orvalo", "orvalo-train", "orvalo-server", "orvalo-list",
                           "orvalo-completion", "orvalo-status", "orvalo-attach"}) {
    EXPECT_EQ(pages.count(want), 1u) << want;
  }
}

}  // namespace
}  // namespace orvalo::testing
