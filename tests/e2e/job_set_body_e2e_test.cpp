// The job-set body as it reaches the simulator (which keeps every accepted submission under
// its state directory, "jobsets/<id>.json"): the run arguments travel as "envs" and "params"
// and the resource lines as "resources", a given empty map or list as {} or [] and only a
// missing one as null. Training runs of the real `orvalo train --detach` and an inference
// submission through the real `orvalo server`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/run_binary.h"
#include "e2e/e2e_support.h"
#include "models/record.h"
#include "testing/file_text.h"
#include "testing/scratch_dir.h"
#include "testing/sim_process.h"

namespace orvalo::testing::e2e {
namespace {

namespace fs = std::filesystem;

// The request of the one job set the simulator accepted, or a failure.
Result<Json> SubmittedJobSet(const SimProcess& sim) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sim.state_dir() / "jobsets", ec)) {
    files.push_back(e.path());
  }
  if (files.size() != 1) {
    return Fail("expected one job set, found " + std::to_string(files.size()));
  }
  auto record = ParseJsonText(ReadFileText(files[0]));
  if (!record) return Fail(record.error());
  return (*record)["request"];
}

const Json& MainCluster(const Json& request) {
  return request["jobSetInfo"]["jobs"][0]["jobResources"]["clusters"][0];
}

struct TrainCase {
  std::string name;
  std::string run_args;   // the --run_args option
  std::string resource;   // the --resource option
  std::string envs;       // "envs" and "params" as received
  std::string resources;  // "resources" as received
};

TEST(JobSetBodyE2E, TrainingRunArgumentsAndResourcesAsGiven) {
  const std::vector<TrainCase> cases = {
      {"empty arguments, empty resource list", "[]",
       R"({"clusterID":"sim-cluster-1","resources":[]})", "{}", "[]"},
      {"filled arguments and resource list", R"(["--lr = 0.01","epochs=3","--dataset=/x"])",
       R"({"clusterID":"sim-cluster-1","resources":[{"type":"CPU","name":"c1","availableValue":2,"number":1}]})",
       R"({"epochs":"3","lr":"0.01"})",
       R"([{"type":"CPU","name":"c1","availableValue":2,"number":1}])"},
      {"no resource list", R"(["epochs=3"])", R"({"clusterID":"sim-cluster-1"})",
       R"({"epochs":"3"})", "null"},
      {"resource list null", R"(["epochs=3"])", R"({"clusterID":"sim-cluster-1","resources":null})",
       R"({"epochs":"3"})", "null"},
  };
  RunInParallel(cases.size(), 2, [&](size_t i) {
    const TrainCase& c = cases[i];
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path root = dir.path();
    ASSERT_TRUE(MakeTrainInputs(root));
    fs::create_directories(root / "tmp");
    auto sim = SimProcess::Start();
    ASSERT_TRUE(sim) << sim.error().text();

    std::vector<std::string> args =
        SimTrainRun(RepoCodeConfig(root / "repo"), root / "dataset", root / "out")
            .Set("--run_args", c.run_args)
            .Set("--resource", c.resource)
            .Build({"--detach"});
    ProcessResult r =
        RunProcess(OrvaloBinary(), args, SimEnv(**sim, {{"TMPDIR", (root / "tmp").string()}}),
                   std::chrono::seconds(120));
    ASSERT_EQ(r.exit_status, 0) << Describe(r);

    auto request = SubmittedJobSet(**sim);
    ASSERT_TRUE(request) << request.error().text() << "\n" << (*sim)->Output();
    const Json& cluster = MainCluster(*request);
    EXPECT_EQ(cluster["runtime"]["envs"].dump(), c.envs) << request->dump();
    EXPECT_EQ(cluster["runtime"]["params"].dump(), c.envs) << request->dump();
    EXPECT_EQ(cluster["resources"].dump(), c.resources) << request->dump();
  });
}

// An inference submission names no run arguments: "envs" and "params" are null. Its resource
// lines come from the offer, so the list is never missing.
TEST(JobSetBodyE2E, InferenceSubmissionWithoutRunArgumentsSendsNull) {
  ScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(MakeRepository(root / "repo"));
  auto sim = SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();
  WriteText((*sim)->state_dir() / "host-models/m/v1/weights.bin", std::string(1024, 'w'));
  ServerUnderTest server(**sim, root, {{"TMPDIR", root.string()}});
  ASSERT_TRUE(server.ready()) << server.failure();
  HTTPRepository repo(root / "repo", root / "bare.git");
  ASSERT_TRUE(repo.ok());

  CallResult reply = server.Post("/api/v1/submitTask", InferenceRequest(repo.url()));
  ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
  auto body = ParseJsonText(reply.body);
  ASSERT_TRUE(body && body->value("code", 0) == 200) << reply.body;

  auto request = SubmittedJobSet(**sim);
  ASSERT_TRUE(request) << request.error().text() << "\n" << (*sim)->Output();
  const Json& cluster = MainCluster(*request);
  EXPECT_EQ(cluster["runtime"].dump(), R"({"envs":null,"params":null})") << request->dump();
  EXPECT_EQ(cluster["resources"].dump(),
            R"([{"type":"CPU","name":"c1","availableValue":0,"number":2},)"
            R"({"type":"CPU","name":"c1","availableValue":0,"number":1}])")
      << request->dump();
}

}  // namespace
}  // namespace orvalo::testing::e2e
