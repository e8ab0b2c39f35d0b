#include "cmd/spec_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/record.h"
#include "models/run_config.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using ::testing::HasSubstr;

TEST(SpecFileTest, NestedYamlBecomesTheOptionsJson) {
  auto spec = ParseSpecText(
      "code_config:\n"
      "  id: 1\n"
      "  Git_Url: https://host/org/repo.git\n"  // letter case as the decoder allows
      "  git_branch: main\n"
      "  is_public: true\n"
      "resource:\n"
      "  clusterID: c1\n"
      "  resources:\n"
      "    - {type: GPU, name: A100, availableValue: 1}\n"
      "image: 12\n"
      "command: train.py\n"
      "run_args: [\"--epochs=3\", lr=0.1]\n"
      "dataset: {name: mnist, version: 1, mount_path: /data}\n"
      "task_output: ./out\n"
      "model_name:\n",  // no value: not given
      "run.yaml");
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->image, 12);
  EXPECT_EQ(spec->command, "train.py");
  EXPECT_EQ(spec->task_output, "./out");
  EXPECT_EQ(spec->model_name, "");
  EXPECT_EQ(spec->given, (std::set<std::string>{"code_config", "resource", "image", "command",
                                                "run_args", "dataset", "task_output"}));
  auto code = DecodeJson<CodeConfig>(spec->code_config);
  ASSERT_TRUE(code) << spec->code_config;
  EXPECT_EQ(code->ID, 1);
  EXPECT_EQ(code->GitUrl, "https://host/org/repo.git");
  EXPECT_TRUE(code->IsPublic);
  auto resource = DecodeJson<ResourceConfig>(spec->resource);
  ASSERT_TRUE(resource) << spec->resource;
  ASSERT_TRUE(resource->Resources.has_value());
  ASSERT_EQ(resource->Resources->size(), 1u);
  EXPECT_EQ((*resource->Resources)[0].AvailableValue, 1);
  auto dataset = DecodeJson<DataResourceConfig>(spec->dataset);
  ASSERT_TRUE(dataset) << spec->dataset;
  EXPECT_EQ(dataset->Version, "1");  // a text field takes a plain number as its text
  EXPECT_EQ(spec->run_args, R"(["--epochs=3","lr=0.1"])");
}

TEST(SpecFileTest, RefusesWithTheLineAndTheKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"image: 1\nimagee: 2\n", "spec file f, line 2: unknown key \"imagee\""},
      {"dataset:\n  name: x\n  mount_pth: /d\n", "line 3: unknown key \"dataset.mount_pth\""},
      {"image: \"12\"\n", "line 1: \"image\" must be an integer"},
      {"image: 1.5\n", "line 1: \"image\" must be an integer"},
      {"dataset: {id: 4294967296}\n", "line 1: \"dataset.id\" must be an integer"},
      {"code_config: {is_public: maybe}\n",
       "line 1: \"code_config.is_public\" must be true or false"},
      {"resource:\n  resources:\n    - {type: GPU, number: [1]}\n",
       "line 3: \"resource.resources[0].number\" must be an integer"},
      {"code_config: https://x\n", "line 1: \"code_config\" must be a mapping"},
      {"run_args: epochs=3\n", "line 1: \"run_args\" must be a list"},
      {"command: [a, b]\n", "line 1: \"command\" must be a text"},
      {"- image\n", "line 1: the document must be a mapping of option names"},
      {"# only a comment\n", "spec file f: holds no options"},
      {"image: 1\n  bad: [\n", "spec file f, line"},
      {"{\"image\": 7,\n \"follow-log\": true}\n", "line 2: unknown key \"follow-log\""},
      // Texts must be UTF-8: they become the options' JSON (a stray byte, an overlong form,
      // a surrogate, a byte cut short).
      {"dataset: {name: \xff}\n", "line 1: \"dataset.name\" is not valid UTF-8 text"},
      {"command: \"a\xc0\xafb\"\n", "line 1: \"command\" is not valid UTF-8 text"},
      {"run_args: [\"x\xed\xa0\x80\"]\n", "line 1: \"run_args[0]\" is not valid UTF-8 text"},
      {"code_config:\n  git_url: \"\xe5\x90\"\n",
       "line 2: \"code_config.git_url\" is not valid UTF-8 text"},
  };
  for (const Case& c : cases) {
    auto spec = ParseSpecText(c.text, "f");
    ASSERT_FALSE(spec) << c.text;
    EXPECT_THAT(spec.error().text(), HasSubstr(c.error)) << c.text;
  }
}

TEST(SpecFileTest, UTF8TextsOfEveryLengthAreKept) {
  auto spec =
      ParseSpecText("command: \"训练/t\xf0\x9f\x98\x80.py\"\ndataset: {name: \"数据\"}\n", "f");
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->command, "训练/t\xf0\x9f\x98\x80.py");
  EXPECT_THAT(spec->dataset, HasSubstr("数据"));
}

TEST(SpecFileTest, CommandLineWinsAndRequiredOptionsMayComeFromEitherSide) {
  testing::ScratchDir dir;
  const std::string path =
      dir.Write("run.yaml",
                "resource: {clusterID: from-file}\nimage: 3\ncommand: file.py\n"
                "dataset: {mount_path: /d}\ntask_output: /out\nremote_log: r\n");
  TrainOptions cli;
  cli.spec = path;
  cli.command = "cli.py";
  cli.given = {"command", "spec"};
  auto merged = ApplySpecFile(cli);
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ(merged->command, "cli.py");
  EXPECT_EQ(merged->image, 3);
  EXPECT_EQ(merged->resource, R"({"clusterID":"from-file"})");
  EXPECT_EQ(merged->remote_log, "r");

  const std::string partial = dir.Write("partial.yaml", "image: 3\n");
  cli.spec = partial;
  auto missing = ApplySpecFile(cli);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("--resource is required"));

  cli.spec = dir.Join("absent.yaml");
  auto absent = ApplySpecFile(cli);
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().text(), HasSubstr("absent.yaml: no such file or directory"));

  TrainOptions plain;
  plain.command = "x";
  auto same = ApplySpecFile(plain);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->command, "x");
}

}  // namespace
}  // namespace orvalo
