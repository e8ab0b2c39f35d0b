// Runs the real orvalo binary and checks what it prints and how it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cmd/run_binary.h"
#include "testing/train_args.h"

namespace orvalo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

const std::string kCode =
    R"({"id":1,"code_repo_name":"demo","git_url":"https://github.com/acme/demo.git",)"
    R"("git_branch":"main","mount_path":"/ignored"})";
const std::string kResource =
    R"({"clusterID":"c-1","type":"gpu","name":"small","totalCount":2,"availableCount":1,)"
    R"("resources":[{"type":"GPU","name":"A100","availableValue":1,"number":1}]})";
const std::string kDataset =
    R"({"id":7,"name":"mnist","version":"v1","path":"/d","identifier":"ds","owner":"me",)"
    R"("mount_path":"/data/mnist","git_id":3})";

// Every `train` option with valid values; tests replace single options.
TrainCommandLine TrainArgs() {
  return TrainCommandLine({
      {"--code_config", kCode},
      {"--command", "train.py"},
      {"--dataset", kDataset},
      {"--image", "0"},
      {"--resource", kResource},
      {"--run_args", R"(["epochs=3"])"},
      {"--task_output", "/tmp/out"},
  });
}

class OrvaloBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(OrvaloBinary()))
        << OrvaloBinary() << " is missing: build the orvalo target";
    tmp_ = fs::temp_directory_path() / ("orvalo-cli-test-" + std::to_string(::getpid()));
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  ProcessResult Run(const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("TMPDIR", tmp_.string());
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
      env.emplace(name, std::nullopt);
    }
    return RunProcess(OrvaloBinary(), args, env);
  }

  fs::path tmp_;
};

const std::string kEmptyProxyLines =
    "===== Environment Variables =====\nHTTP_PROXY: \nHTTPS_PROXY: \nhttp_proxy: \nhttps_proxy: \n";

TEST_F(OrvaloBinaryTest, NoCommandPrintsProxyLinesThenHelp) {
  ProcessResult r = Run(
      {}, {{"HTTP_PROXY", "http://proxy.local:3128"}, {"https_proxy", "https://secure.local:443"}});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, StartsWith("===== Environment Variables =====\n"
                                "HTTP_PROXY: http://proxy.local:3128\n"
                                "HTTPS_PROXY: \n"
                                "http_proxy: \n"
                                "https_proxy: https://secure.local:443\n"
                                "orvalo for start remote task execution\n"));
  EXPECT_THAT(r.out, HasSubstr("train"));
  EXPECT_THAT(r.out, HasSubstr("Run an remote ML task"));
  EXPECT_THAT(r.out, HasSubstr("server"));
  EXPECT_THAT(r.out, HasSubstr("Start a HTTP server for remote task execution"));
  EXPECT_EQ(r.err, "");
}

// `--version` names the version, the commit and the build type in its one line, and nothing
// else (its output is for scripts: no banner), and is listed in the help.
TEST_F(OrvaloBinaryTest, VersionShowsVersionCommitAndBuildType) {
  ProcessResult r = Run({"--version"}, {{"HTTP_PROXY", "http://proxy.local:3128"}});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(orvalo \d+\.\d+\.\d+ \(commit ([0-9a-f]{12}(-dirty)?|unknown), )"
                        R"(\w+(\+\w+)? build\)\n)")))
      << r.out;
  EXPECT_THAT(Run({"--help"}).out, HasSubstr("--version"));

  // Its first line, as a pipeline reads it, is the version.
  ProcessResult head = RunProcess("/bin/sh", {"-c", "\"$0\" --version | head -1", OrvaloBinary()},
                                  {{"HTTP_PROXY", "http://proxy.local:3128"}});
  EXPECT_EQ(head.exit_status, 0);
  EXPECT_EQ(head.out, r.out);
}

TEST_F(OrvaloBinaryTest, HelpShowsEveryOptionAndEndsWithZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"--help"}, {"Usage: orvalo", "train", "server"}},
      {{"train", "--help"},
       {"Execute an remote ML task with specified parameters",
        "-c,--code_config",
        "代码配置，支持私有仓库和公有仓库，私有仓库填写ssh地址，公有仓库填写https git地址",
        "-r,--resource",
        "资源规格 (required)",
        "-i,--image",
        "运行镜像 (required)",
        "-t,--resource_type",
        "资源类型",
        "-m,--command",
        "启动命令 (required)",
        "-a,--run_args",
        "运行参数 (格式: key1=value1,key2=value2)",
        "-d,--dataset",
        "选择数据集 (required)",
        "-n,--model_name",
        "选择模型",
        "-o,--task_output",
        "-l,--remote_log",
        "任务输出目录"}},
      {{"server", "-h"},
       {"Start a HTTP server that can receive requests for executing remote tasks", "-p,--port",
        "8080", "Port to run the server on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.out, StartsWith(kEmptyProxyLines));
    for (const std::string& w : c.want) EXPECT_THAT(r.out, HasSubstr(w));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(OrvaloBinaryTest, ParserErrorsEndWithTwoAndRunNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  TrainCommandLine no_output = TrainArgs();
  no_output.Set("--task_output", std::nullopt);
  TrainCommandLine no_image = TrainArgs();
  no_image.Set("--image", std::nullopt);
  auto with = [](std::vector<std::string> base, std::vector<std::string> extra) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
  };
  const std::vector<std::string> train = TrainArgs().Build();
  const std::vector<Case> cases = {
      {"unknown command", {"bogus"}, "bogus"},
      {"missing task_output", no_output.Build(), "--task_output is required"},
      {"missing image", no_image.Build(), "--image is required"},
      {"unknown option", with(train, {"--nope"}), "--nope"},
      {"non-integer image", with(train, {"--image", "abc"}), "abc"},
      {"image beyond 64 bits", with(train, {"-i", "99999999999999999999"}), "out of range"},
      {"image below 64 bits", with(train, {"-i", "-9223372036854775809"}), "out of range"},
      {"empty image", with(train, {"--image="}), "invalid"},
      {"non-integer port", {"server", "--port", "80a"}, "80a"},
      {"port beyond int", {"server", "-p", "4294967296"}, "out of range"},
      {"port beyond 65535", {"server", "-p", "80000"}, "invalid port 80000"},
      {"negative port", {"server", "--port=-1"}, "invalid port -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, kEmptyProxyLines);  // nothing parsed, nothing run
    EXPECT_THAT(r.err, StartsWith("Error: "));
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.err, HasSubstr("Usage: orvalo"));
  }
  EXPECT_TRUE(fs::is_empty(tmp_)) << "no parameter may be parsed after a parser error";
}

TEST_F(OrvaloBinaryTest, BadRunParametersAreLoggedAndEndWithOne) {
  struct Case {
    std::string name;
    std::string option;
    std::optional<std::string> value;
    std::string log;  // the logged message after the date and time
    std::map<std::string, std::optional<std::string>> more = {};  // other options changed
  };
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  const std::string huge_name = std::string(100000, 'x');
  const std::vector<Case> cases = {
      {"no code_config", "--code_config", std::nullopt,
       "Failed to parse parameters: failed to unmarshal codeConfig:, error:"},
      {"empty code_config", "--code_config", "",
       "Failed to parse parameters: failed to unmarshal codeConfig:, error:"},
      {"no run_args", "--run_args", std::nullopt,
       "Failed to parse parameters: failed to unmarshal runArgsConfig:, error:"},
      {"bad run argument", "--run_args", R"(["flag"])",
       "Failed to parse parameters: failed to parse runArgsConfig:[\"flag\"], error:failed to "
       "parse runArgs: flag"},
      // Refused for the range of the id, not for anything else in the text.
      {"dataset id beyond int32", "--dataset", R"({"id":2147483648})",
       "Failed to parse parameters: failed to unmarshal datasetConfig:{\"id\":2147483648}, "
       "error:json: cannot unmarshal number 2147483648 into field DataResourceConfig.id of type "
       "int32"},
      {"dataset id below int32", "--dataset", R"({"id":-2147483649})",
       "Failed to parse parameters: failed to unmarshal datasetConfig:{\"id\":-2147483649}, "
       "error:json: cannot unmarshal number -2147483649 into field DataResourceConfig.id of type "
       "int32"},
      {"wrongly typed resource", "--resource", R"({"clusterID":5})",
       "Failed to parse parameters: failed to unmarshal resourceConfig:"},
      {"wrongly typed model", "--model_name", R"(["x"])",
       "Failed to parse parameters: failed to unmarshal modelConfig:"},
      {"invalid UTF-8", "--code_config", "{\"code_repo_name\":\"\xff\xfe\"}",
       "Failed to parse parameters: failed to unmarshal codeConfig:"},
      {"deeply nested", "--code_config", deep,
       "Failed to parse parameters: failed to unmarshal codeConfig:"},
      {"deeply nested resource", "--resource", std::string(60000, '{'),
       "Failed to parse parameters: failed to unmarshal resourceConfig:"},
      {"image zero", "--image", "0", "Validation error: image is required"},
      {"huge but valid", "--resource", "{\"name\":\"" + huge_name + "\"}",
       "Validation error: image is required"},
      // With an image, so that the command is what the validation stops at.
      {"command empty",
       "--command",
       "",
       "Validation error: command is required",
       {{"--image", "5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainCommandLine args = TrainArgs();
    args.Set(c.option, c.value);
    for (const auto& [option, value] : c.more) args.Set(option, value);
    ProcessResult r = Run(args.Build());
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.out, StartsWith(kEmptyProxyLines + "run called, args is []\n"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << r.err.substr(0, 200);
    EXPECT_EQ(r.err.substr(20, c.log.size()), c.log);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one logged line";
  }
}

TEST_F(OrvaloBinaryTest, ValidatesAfterPrintingTheConfiguration) {
  TrainCommandLine args = TrainArgs();
  args.Set("--image", "5");
  args.Set("--command", "");
  args.Set("--run_args", R"(["--lr = 0.01", "epochs=3", "--dataset=/x"])");
  std::vector<std::string> argv = args.Build();
  argv.push_back("extra");
  ProcessResult r = Run(argv);
  EXPECT_EQ(r.exit_status, 1);
  std::string out = std::regex_replace(r.out, std::regex("code-[A-Za-z0-9]+"), "code-X");
  EXPECT_EQ(out,
            kEmptyProxyLines +
                "run called, args is [extra]\n"
                "Starting remote ML task with configuration:\n"
                "Code Config: {ID:1 CodeRepoName:demo CodeRepoVis:0 IsPublic:false "
                "GitUrl:https://github.com/acme/demo.git GitBranch:main VerifyMode: "
                "GitUserName: GitPassword: SshKey: MountPath:" +
                tmp_.string() +
                "/code-X}\n"
                "Resource: {ClusterID:c-1 Type:gpu Name:small TotalCount:2 AvailableCount:1 "
                "Resources:[{Type:GPU Name:A100 AvailableValue:1 Number:1}]}\n"
                "Image: 5\n"
                "Command: \n"
                "Dataset: {Id:7 Name:mnist Version:v1 Path:/d Identifier:ds Owner:me "
                "MountPath:/data/mnist GitID:3}\n"
                "Model Name: {Id:0 Name: Version: Path: Identifier: Owner: MountPath: GitID:0}\n"
                "Run Args: map[epochs:3 lr:0.01]\n");
  EXPECT_THAT(r.err, HasSubstr("Validation error: command is required"));

  // Both streams into one: the validation's message comes after the whole configuration.
  std::vector<std::string> merged = {"-c", "exec \"$0\" \"$@\" 2>&1", OrvaloBinary()};
  merged.insert(merged.end(), argv.begin(), argv.end());
  std::map<std::string, std::optional<std::string>> env = {{"TMPDIR", tmp_.string()}};
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    env.emplace(name, std::nullopt);
  }
  ProcessResult both = RunProcess("/bin/sh", merged, env);
  EXPECT_EQ(both.exit_status, 1);
  const size_t printed = both.out.find("Run Args: map[epochs:3 lr:0.01]\n");
  const size_t refused = both.out.find("Validation error: command is required");
  ASSERT_NE(printed, std::string::npos) << both.out;
  ASSERT_NE(refused, std::string::npos) << both.out;
  EXPECT_LT(printed, refused) << both.out;
}

TEST_F(OrvaloBinaryTest, ResourceTypeAndRemoteLogChangeNothing) {
  auto normalized = [](const std::string& s) {
    return std::regex_replace(s, std::regex("code-[A-Za-z0-9]+"), "code-X");
  };
  ProcessResult plain = Run(TrainArgs().Build());
  TrainCommandLine more = TrainArgs();
  more.Set("--resource_type", "gpu");
  more.Set("--remote_log", "/var/log/remote");
  ProcessResult with = Run(more.Build());
  EXPECT_EQ(plain.exit_status, 1);
  EXPECT_EQ(with.exit_status, 1);
  EXPECT_EQ(normalized(plain.out), normalized(with.out));
}

TEST_F(OrvaloBinaryTest, SecretsNeverAppearInClear) {
  const std::string code_with_secrets =
      R"({"id":1,"code_repo_name":"demo","git_url":"https://bob:tok-SECRET-1@git.local/r.git",)"
      R"("git_branch":"main","git_password":"pw-SECRET-2","ssh_key":"key-SECRET-3"})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
  };
  TrainCommandLine valid = TrainArgs();
  valid.Set("--code_config", code_with_secrets);
  TrainCommandLine malformed = TrainArgs();
  malformed.Set("--code_config", R"({"git_password":"pw-SECRET-2)");
  TrainCommandLine wrong_type = TrainArgs();
  wrong_type.Set(
      "--code_config",
      R"({"git_url":"https://bob:tok-SECRET-1@h/r.git","ssh_key":"key-SECRET-3","id":"x"})");
  std::vector<std::string> misspelled = TrainArgs().Build();
  misspelled.push_back("--code_confg=" + code_with_secrets);
  std::vector<std::string> positional = TrainArgs().Build();
  positional.push_back("https://bob:tok-SECRET-1@git.local/r.git");
  const std::vector<Case> cases = {
      {"printed configuration", valid.Build(), {}, 1},
      {"malformed code_config", malformed.Build(), {}, 1},
      {"wrongly typed code_config", wrong_type.Build(), {}, 1},
      {"misspelled option", misspelled, {}, 2},
      {"positional argument", positional, {}, 1},
      {"proxy credentials",
       {},
       {{"HTTPS_PROXY", "http://bob:tok-SECRET-1@proxy:3128"},
        {"http_proxy", "bob:pw-SECRET-2@proxy:3128"}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Run(c.args, c.env);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("SECRET")));
    EXPECT_THAT(r.err, Not(HasSubstr("SECRET")));
    EXPECT_THAT(r.out + r.err, HasSubstr("******"));
  }
}

// Every whole-number setting of the environment is read once, at the start of the command
// that uses it: an invalid value stops it before any work with status 2 and one line naming
// the variable, the value and the range.
TEST_F(OrvaloBinaryTest, InvalidEnvironmentValuesStopTheCommandWithStatus2) {
  struct Case {
    std::vector<std::string> command;
    const char* name;
    const char* value;
    const char* line;
  };
  const std::vector<std::string> server = {"server", "--host", "127.0.0.1", "--port", "0"};
  const std::vector<std::string> train = TrainArgs().Build();
  const std::vector<std::string> status = {"status", "js-1"};
  const Case cases[] = {
      {train, "ORVALO_GIT_TIMEOUT", "ten",
       R"(Invalid setting: ORVALO_GIT_TIMEOUT: invalid time-out "ten" (whole seconds from 1 to 604800))"},
      {status, "ORVALO_GIT_TIMEOUT", "0",
       R"(Invalid setting: ORVALO_GIT_TIMEOUT: invalid time-out "0" (whole seconds from 1 to 604800))"},
      {server, "ORVALO_GIT_TIMEOUT", "-1",
       R"(Server failed to start: ORVALO_GIT_TIMEOUT: invalid time-out "-1" (whole seconds from 1 to 604800))"},
      {server, "ORVALO_SHUTDOWN_GRACE", "soon",
       R"(Server failed to start: ORVALO_SHUTDOWN_GRACE: invalid grace period "soon" (whole seconds from 0 to 86400))"},
      {server, "ORVALO_SYNC_LIMIT", "abc",
       R"(Server failed to start: ORVALO_SYNC_LIMIT: invalid limit "abc" (a whole number from 1 to 100000))"},
      {server, "ORVALO_ASYNC_WORKERS", "abc",
       R"(Server failed to start: ORVALO_ASYNC_WORKERS: invalid number of workers "abc" (a whole number from 1 to 4096))"},
      {server, "ORVALO_ASYNC_LEASE", "2",
       R"(Server failed to start: ORVALO_ASYNC_LEASE: invalid lease "2" (whole seconds from 3 to 86400))"},
      {server, "ORVALO_HEADER_TIMEOUT", "0",
       R"(Server failed to start: ORVALO_HEADER_TIMEOUT: invalid deadline "0" (whole seconds from 1 to 3600))"},
      {server, "ORVALO_BODY_TIMEOUT", "1h",
       R"(Server failed to start: ORVALO_BODY_TIMEOUT: invalid deadline "1h" (whole seconds from 1 to 3600))"},
      {server, "ORVALO_IDLE_TIMEOUT", "3601",
       R"(Server failed to start: ORVALO_IDLE_TIMEOUT: invalid deadline "3601" (whole seconds from 1 to 3600))"},
      {server, "ORVALO_BODY_BUDGET", "1",
       R"(Server failed to start: ORVALO_BODY_BUDGET: invalid budget "1" (a whole number of bytes from 8388608 to 1099511627776))"},
      {server, "ORVALO_PORT", "0",
       R"(Server failed to start: ORVALO_PORT: invalid port "0" (a whole number from 1 to 65535))"},
      {server, "ORVALO_PORT", "http",
       R"(Server failed to start: ORVALO_PORT: invalid port "http" (a whole number from 1 to 65535))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.name + "=" + c.value);
    // No configuration server anywhere: a command that read on would fail differently.
    ProcessResult r = Run(c.command, {{c.name, c.value}, {"NACOS_PORT", "1"}});
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(std::string(c.line) + "\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("Usage")));
    EXPECT_THAT(r.out, Not(HasSubstr("run called")));
  }
}

// NACOS_PORT keeps its fallback for a value that is not a number, and says so.
TEST_F(OrvaloBinaryTest, ANacosPortThatIsNoNumberFallsBackWithALine) {
  ProcessResult r = Run({"status", "js-1"}, {{"NACOS_HOST", "127.0.0.1"}, {"NACOS_PORT", "4l203"}});
  EXPECT_THAT(r.err, HasSubstr("NACOS_PORT: \"4l203\" is not a port number; using 31203\n"));
}

}  // namespace
}  // namespace orvalo::testing
