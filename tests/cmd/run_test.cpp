#include "cmd/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/fs_util.h"
#include "testing/process_settings.h"
#include "testing/recording_reporter.h"

namespace orvalo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using StringMap = std::map<std::string, std::string>;

namespace fs = std::filesystem;

TEST(ParseRunArgsTest, Table) {
  struct Case {
    std::vector<std::string> in;
    std::optional<StringMap> want;  // nullopt: fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, StringMap{}, ""},
      {{"--lr = 0.01", "epochs=3", "--dataset=/x"}, StringMap{{"lr", "0.01"}, {"epochs", "3"}}, ""},
      {{"model_output=a", "model_name=b", "Dataset=a"}, StringMap{{"Dataset", "a"}}, ""},
      {{"a=1", "a=2"}, StringMap{{"a", "2"}}, ""},
      {{"a="}, StringMap{{"a", ""}}, ""},
      {{"=b"}, StringMap{{"", "b"}}, ""},
      {{"----x=1"}, StringMap{{"--x", "1"}}, ""},    // one "--" removed, no more
      {{" -- x = 1 "}, StringMap{{" x", "1"}}, ""},  // trimmed before, not after
      {{"\t\xC2\xA0k\xE3\x80\x80=\xE2\x80\x83v\n"}, StringMap{{"k", "v"}}, ""},
      {{"k=\xff"}, StringMap{{"k", "\xff"}}, ""},  // bytes are kept as given
      {{"ok=1", "a=b=c", "flag"}, std::nullopt, "failed to parse runArgs: a=b=c"},
      {{"flag"}, std::nullopt, "failed to parse runArgs: flag"},
      {{""}, std::nullopt, "failed to parse runArgs: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto got = ParseRunArgs(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// Gives each test its own temporary directory so the clone directories it creates can be found and
// removed.
class ParseParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("orvalo-params-" + std::to_string(::getpid()));
    fs::create_directories(tmp_);
    temp_root_.emplace(tmp_.string());
  }
  void TearDown() override {
    temp_root_.reset();
    fs::remove_all(tmp_);
  }

  static TrainOptions Valid() {
    TrainOptions o;
    o.code_config =
        R"({"id":3,"code_repo_name":"demo","code_repo_vis":1,"is_public":true,)"
        R"("git_url":"git@git.local:acme/demo.git","git_branch":"dev","verify_mode":"ssh",)"
        R"("git_user_name":"bob","git_password":"pw","ssh_key":"KEY","mount_path":"/given"})";
    o.resource = R"({"clusterID":"c-9","type":"gpu","name":"s","totalCount":4,"availableCount":2,)"
                 R"("resources":[{"type":"GPU","name":"A100","availableValue":2,"number":1}]})";
    o.image = 42;
    o.command = "run.sh";
    o.run_args = R"(["--lr=0.1"])";
    o.dataset = R"({"id":-2147483648,"name":"d","mount_path":"/data"})";
    o.model_name = R"({"ID":2147483647,"path":"/m","Mount_Path":"/model"})";
    o.task_output = "/out";
    o.resource_type = "ignored";
    o.remote_log = "ignored";
    return o;
  }

  size_t Entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(tmp_), {}));
  }

  fs::path tmp_;
  std::optional<testing::ScopedTempRoot> temp_root_;
};

TEST_F(ParseParamsTest, BuildsTheRunConfiguration) {
  auto cfg = parseParams(Valid());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->CodeConfig_.ID, 3);
  EXPECT_EQ(cfg->CodeConfig_.GitUrl, "git@git.local:acme/demo.git");
  EXPECT_EQ(cfg->CodeConfig_.GitPassword, "pw");  // carried unmasked; only printing masks
  EXPECT_EQ(cfg->Resource.ClusterID, "c-9");
  ASSERT_TRUE(cfg->Resource.Resources.has_value());
  ASSERT_EQ(cfg->Resource.Resources->size(), 1u);
  EXPECT_EQ((*cfg->Resource.Resources)[0].AvailableValue, 2);
  EXPECT_EQ(cfg->Image, 42);
  EXPECT_EQ(cfg->Command, "run.sh");
  EXPECT_EQ(cfg->Dataset.Id, -2147483648);
  EXPECT_EQ(cfg->Dataset.MountPath, "/data");
  EXPECT_EQ(cfg->ModelName.Id, 2147483647);  // keys match in any letter case
  EXPECT_EQ(cfg->ModelName.MountPath, "/model");
  EXPECT_EQ(cfg->RunArgs, (StringMap{{"lr", "0.1"}}));
  EXPECT_EQ(cfg->TaskOutput, "/out");

  // The given mount path is replaced by a fresh owner-only directory "code-*" in the temporary
  // directory.
  fs::path mount = cfg->CodeConfig_.MountPath;
  EXPECT_EQ(mount.parent_path(), tmp_);
  EXPECT_THAT(mount.filename().string(), StartsWith("code-"));
  EXPECT_GT(mount.filename().string().size(), 5u);
  struct stat st {};
  ASSERT_EQ(stat(mount.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = parseParams(Valid());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->CodeConfig_.MountPath, cfg->CodeConfig_.MountPath);
}

TEST_F(ParseParamsTest, EmptyModelLeavesTheModelZero) {
  TrainOptions o = Valid();
  o.model_name = "";
  o.run_args = "[]";
  auto cfg = parseParams(o);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->ModelName.Id, 0);
  EXPECT_EQ(cfg->ModelName.Path, "");
  ASSERT_TRUE(cfg->RunArgs.has_value()) << "\"[]\" gives an empty map, not none";
  EXPECT_TRUE(cfg->RunArgs->empty());
}

TEST_F(ParseParamsTest, ErrorsNameTheStepAndKeepTheTempDirectory) {
  struct Case {
    std::string name;
    void (*mutate)(TrainOptions&);
    std::string prefix;
    size_t dirs;  // clone directories left behind
  };
  const std::vector<Case> cases = {
      {"empty code", [](TrainOptions& o) { o.code_config = ""; },
       "failed to unmarshal codeConfig:, error:json: ", 0},
      {"code not an object", [](TrainOptions& o) { o.code_config = "[1]"; },
       "failed to unmarshal codeConfig:[1], error:json: cannot unmarshal array", 0},
      {"empty resource", [](TrainOptions& o) { o.resource = ""; },
       "failed to unmarshal resourceConfig:, error:json: ", 1},
      {"resource count fraction", [](TrainOptions& o) { o.resource = R"({"totalCount":1.5})"; },
       "failed to unmarshal resourceConfig:{\"totalCount\":1.5}, error:json: ", 1},
      {"dataset id beyond int32", [](TrainOptions& o) { o.dataset = R"({"id":2147483648})"; },
       "failed to unmarshal datasetConfig:{\"id\":2147483648}, error:json: cannot unmarshal "
       "number 2147483648",
       1},
      {"bad model", [](TrainOptions& o) { o.model_name = "{"; },
       "failed to unmarshal modelConfig:{, error:json: ", 1},
      {"empty run args", [](TrainOptions& o) { o.run_args = ""; },
       "failed to unmarshal runArgsConfig:, error:json: ", 1},
      {"run args not texts", [](TrainOptions& o) { o.run_args = "[1]"; },
       "failed to unmarshal runArgsConfig:[1], error:json: ", 1},
      {"bad run argument", [](TrainOptions& o) { o.run_args = R"(["a=b=c"])"; },
       "failed to parse runArgsConfig:[\"a=b=c\"], error:failed to parse runArgs: a=b=c", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    TrainOptions o = Valid();
    c.mutate(o);
    auto cfg = parseParams(o);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_THAT(cfg.error().text(), StartsWith(c.prefix));
    EXPECT_NE(cfg.error().cause(), nullptr);
    EXPECT_EQ(Entries(), c.dirs);
  }
}

TEST_F(ParseParamsTest, TempDirectoryFailure) {
  fsutil::SetTempRoot((tmp_ / "missing").string());
  auto cfg = parseParams(Valid());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), "failed to create temp dir:, error:stat " +
                                    (tmp_ / "missing").string() + ": no such file or directory");

  // A file where the directory should be: creating the clone directory itself fails.
  { std::ofstream(tmp_ / "file") << "x"; }
  fsutil::SetTempRoot((tmp_ / "file").string());
  cfg = parseParams(Valid());
  ASSERT_FALSE(cfg.has_value());
  // The error names the directory it tried: "code-" and a random number.
  const std::string head =
      "failed to create temp dir:, error:mkdir " + (tmp_ / "file").string() + "/code-";
  const std::string tail = ": not a directory";
  const std::string text = cfg.error().text();
  ASSERT_THAT(text, ::testing::AllOf(StartsWith(head), ::testing::EndsWith(tail)));
  EXPECT_THAT(text.substr(head.size(), text.size() - head.size() - tail.size()),
              ::testing::MatchesRegex("[0-9]+"));
}

TEST_F(ParseParamsTest, CodeErrorsMaskSecrets) {
  const std::vector<std::string> texts = {
      R"({"git_password":"pw-SECRET"})"
      "x",                                                        // trailing garbage
      R"({"git_password":"pw-SECRET)",                            // unterminated
      R"({"ssh_key": pw-SECRET})",                                // unquoted
      R"({"SSH_KEY":"k-SECRET","id":"x"})",                       // wrongly typed
      R"({"git_url":"https://u:tok-SECRET@h/r.git","id":true})",  // URL credentials
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    TrainOptions o = Valid();
    o.code_config = text;
    auto cfg = parseParams(o);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_THAT(cfg.error().text(), StartsWith("failed to unmarshal codeConfig:"));
    EXPECT_THAT(cfg.error().text(), Not(HasSubstr("SECRET")));
    EXPECT_THAT(cfg.error().text(), HasSubstr("******"));
  }
}

TEST(PrintParamsTest, PrintsEveryPartWithSecretsMasked) {
  RunConfig cfg;
  cfg.CodeConfig_.ID = 1;
  cfg.CodeConfig_.CodeRepoName = "demo";
  cfg.CodeConfig_.GitUrl = "https://bob:tok@git.local/r.git";
  cfg.CodeConfig_.GitBranch = "main";
  cfg.CodeConfig_.GitPassword = "pw";
  cfg.CodeConfig_.SshKey = "-----BEGIN KEY-----";
  cfg.CodeConfig_.MountPath = "/tmp/code-1";
  cfg.Resource.ClusterID = "c";
  cfg.Resource.Resources = std::vector<ResourcesItem>{{"GPU", "A100", 2, 1}, {"CPU", "x86", 8, 0}};
  cfg.Image = 7;
  cfg.Command = "train.py";
  cfg.Dataset.Id = -1;
  cfg.Dataset.Name = "d";
  cfg.RunArgs = std::map<std::string, std::string>{{"z", "1"}, {"a", "x y"}, {"", "e"}};
  cfg.TaskOutput = "/out";

  ::testing::internal::CaptureStdout();
  printParams(cfg);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Starting remote ML task with configuration:\n"
            "Code Config: {ID:1 CodeRepoName:demo CodeRepoVis:0 IsPublic:false "
            "GitUrl:https://bob:******@git.local/r.git GitBranch:main VerifyMode: GitUserName: "
            "GitPassword:****** SshKey:****** MountPath:/tmp/code-1}\n"
            "Resource: {ClusterID:c Type: Name: TotalCount:0 AvailableCount:0 "
            "Resources:[{Type:GPU Name:A100 AvailableValue:2 Number:1} {Type:CPU Name:x86 "
            "AvailableValue:8 Number:0}]}\n"
            "Image: 7\n"
            "Command: train.py\n"
            "Dataset: {Id:-1 Name:d Version: Path: Identifier: Owner: MountPath: GitID:0}\n"
            "Model Name: {Id:0 Name: Version: Path: Identifier: Owner: MountPath: GitID:0}\n"
            "Run Args: map[:e a:x y z:1]\n");
}

TEST(PrintParamsTest, EmptySecretsAndArgs) {
  ::testing::internal::CaptureStdout();
  printParams(RunConfig{});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("GitPassword: SshKey: MountPath:}\n"));
  EXPECT_THAT(out, HasSubstr("Resources:[]}\n"));
  EXPECT_THAT(out, HasSubstr("\nRun Args: map[]\n"));
}

// The configuration dump is detail: quiet mode leaves it out.
TEST(PrintParamsTest, EveryLineIsADetailLine) {
  testing::RecordingReporter reporter;
  printParams(RunConfig{}, reporter);
  const auto reports = reporter.Reports();
  ASSERT_EQ(reports.size(), 8u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.level, ReportLevel::kDetail) << r;
    EXPECT_EQ(r.form, ReportForm::kLine) << r;
  }
}

}  // namespace
}  // namespace orvalo
