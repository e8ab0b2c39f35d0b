// The job-set request built from a run configuration: the run arguments and the resource
// lines travel as given, so a given empty map or list stays {} or [] and only a missing one
// is written as null.
#include "service/common/task_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvalo {
namespace {

using StringMap = std::map<std::string, std::string>;
using Lines = std::vector<ResourcesItem>;

TEST(TaskBuilder, RuntimeAndResourcesKeepAbsentApartFromEmpty) {
  struct Case {
    std::string name;
    std::optional<StringMap> runArgs;
    std::optional<Lines> resources;
    std::string runtime;     // the "runtime" member as written
    std::string resources_;  // the "resources" member as written
  };
  const std::vector<Case> cases = {
      {"no map, no list", std::nullopt, std::nullopt, R"({"envs":null,"params":null})", "null"},
      {"empty map, empty list", StringMap{}, Lines{}, R"({"envs":{},"params":{}})", "[]"},
      {"filled map and list", StringMap{{"lr", "0.1"}, {"epochs", "3"}},
       Lines{{"GPU", "A100", 8, 2}, {"CPU", "x86", 4, 0}},
       R"({"envs":{"epochs":"3","lr":"0.1"},"params":{"epochs":"3","lr":"0.1"}})",
       R"([{"type":"GPU","name":"A100","availableValue":8,"number":2},)"
       R"({"type":"CPU","name":"x86","availableValue":4,"number":0}])"},
      {"empty map, no list", StringMap{}, std::nullopt, R"({"envs":{},"params":{}})", "null"},
      {"no map, empty list", std::nullopt, Lines{}, R"({"envs":null,"params":null})", "[]"},
  };
  for (const char* taskType : {"AI", "QTX_Inference"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(taskType) + ": " + c.name);
      RunConfig config;
      config.Resource.ClusterID = "c-1";
      config.Resource.Resources = c.resources;
      config.RunArgs = c.runArgs;
      ::testing::internal::CaptureStdout();
      SubtaskRequest req =
          BuildSubmitTaskRequest(Context::Background(), AuthData{}, config, "c-1", {}, taskType);
      ::testing::internal::GetCapturedStdout();
      Json sent = Json::parse(ToJsonText(req));
      const Json& cluster = sent["jobSetInfo"]["jobs"][0]["jobResources"]["clusters"][0];
      EXPECT_EQ(cluster["runtime"].dump(), c.runtime);
      EXPECT_EQ(cluster["resources"].dump(), c.resources_);

      // The request decodes back to the same states.
      auto back = DecodeJson<SubtaskRequest>(ToJsonText(req));
      ASSERT_TRUE(back.has_value()) << back.error().text();
      const Cluster& decoded = back->JobSetInfo_.Jobs.at(0).JobResources_->Clusters.at(0);
      EXPECT_EQ(decoded.Runtime_.Envs, c.runArgs);
      EXPECT_EQ(decoded.Runtime_.Params, c.runArgs);
      EXPECT_EQ(decoded.Resources.has_value(), c.resources.has_value());
      EXPECT_EQ(ToJson(decoded.Resources).dump(), c.resources_);
    }
  }
}

// The printed resource line shows a missing list as an empty one, as before.
TEST(TaskBuilder, PrintedResourceShowsNoListAsEmpty) {
  for (const std::optional<Lines>& lines :
       {std::optional<Lines>(), std::optional<Lines>(Lines{})}) {
    RunConfig config;
    config.Resource.ClusterID = "c-1";
    config.Resource.Resources = lines;
    ::testing::internal::CaptureStdout();
    (void)BuildSubmitTaskRequest(Context::Background(), AuthData{}, config, "c-1", {}, "AI");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("build train req resource is {ClusterID:c-1 Type: Name: TotalCount:0 "
                       "AvailableCount:0 Resources:[]}\n"),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace orvalo
