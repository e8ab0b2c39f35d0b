// Every request example of docs/openapi.json, sent as it stands to the real `orvalo server`
// on orvalo-sim and the test database, must answer code 200. Only what a reader has to
// change is changed: the repository address becomes a loopback git server holding the start
// files the examples name, and ids become those of the earlier replies. The sim holds the
// job set submissions until released, so the asynchronous task is still running when the
// cancel example is sent.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deploy/deploy_support.h"
#include "e2e/e2e_support.h"
#include "models/record.h"
#include "storage/test_db.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing {
namespace {

using e2e::HTTPRepository;
using e2e::ServerUnderTest;
using e2e::WriteText;
namespace fs = std::filesystem;

// Sets every member `key` anywhere in `j` to `value`.
void Replace(Json& j, const std::string& key, const Json& value) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (k == key) {
        v = value;
      } else {
        Replace(v, key, value);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) Replace(v, key, value);
  }
}

class OpenAPIExamples : public testdb::FreshTaskTableTest {};

TEST_F(OpenAPIExamples, EveryRequestExampleAnswersCode200) {
  if (Unready()) return;
  const Json api = Json::parse(ReadFileText(deploy::Source() / "docs/openapi.json"));
  // The request examples, by route.
  std::map<std::string, Json> examples;
  for (const auto& [path, ops] : api["paths"].items()) {
    for (const auto& [method, op] : ops.items()) {
      if (!op.contains("requestBody")) continue;
      const Json& content = op["requestBody"]["content"]["application/json"];
      ASSERT_TRUE(content.contains("example")) << path << " has no request example";
      examples[path] = content["example"];
    }
  }

  ScratchDir dir;
  // A repository holding every start file the examples name.
  const fs::path repo = fs::path(dir.path()) / "repo";
  std::set<std::string> startFiles;
  for (const auto& [path, body] : examples) {
    std::function<void(const Json&)> find = [&](const Json& j) {
      if (j.is_object()) {
        for (const auto& [k, v] : j.items()) {
          if (k == "command" && v.is_string()) startFiles.insert(v.get<std::string>());
          find(v);
        }
      }
    };
    find(body);
  }
  ASSERT_FALSE(startFiles.empty());
  for (const std::string& file : startFiles) {
    EXPECT_EQ(file.find(' '), std::string::npos) << "not a start file: " << file;
    WriteText(repo / file, "print('started')\n");
  }
  ASSERT_TRUE(e2e::Git(repo, {"init", "-q"}) && e2e::Git(repo, {"add", "-A"}) &&
              e2e::Git(repo, {"commit", "-q", "-m", "start files"}));
  HTTPRepository served(repo, fs::path(dir.path()) / "bare.git");
  ASSERT_TRUE(served.ok());

  auto sim = SimProcess::Start(
      {.scenario = "config: {mysqlDsn: \"" + testdb::TestDSN() +
                   "\"}\nfaults:\n  - {exchange: submit, kind: hold, count: 2}\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  // The models the examples name, below the settings document's hostPath.
  for (const auto& [path, body] : examples) {
    std::function<void(const Json&)> find = [&](const Json& j) {
      if (!j.is_object()) return;
      if (j.contains("path") && j["path"].is_string()) {
        WriteText((*sim)->state_dir() / "host-models" / j["path"].get<std::string>() / "w.bin",
                  "weights");
      }
      for (const auto& [k, v] : j.items()) find(v);
    };
    find(body);
  }
  ServerUnderTest server(**sim, fs::path(dir.path()) / "server", {{"TMPDIR", dir.path()}});
  ASSERT_TRUE(server.ready()) << server.failure();

  std::set<std::string> sent;
  // Sends the example of `route` with the repository address replaced; its reply's data.
  auto send = [&](const std::string& route, std::function<void(Json&)> adjust = {}) {
    sent.insert(route);
    EXPECT_TRUE(examples.contains(route)) << route;
    Json body = examples[route];
    Replace(body, "git_url", served.url());
    if (adjust) adjust(body);
    CallResult r = server.Post(route, body.dump());
    EXPECT_EQ(r.status, 200) << route << ": " << r.body;
    Json reply = Json::parse(r.body, nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply.value("code", 0) == 200)
        << route << " with " << body.dump() << ": " << r.body;
    return reply.is_object() && reply.contains("data") ? reply["data"] : Json();
  };

  send("/api/v1/uploadModel");
  send("/api/v1/uploadCode");
  // The synchronous submission answers once its job set is submitted: released here.
  Json submitted;
  std::thread sync([&] { submitted = send("/api/v1/submitTask"); });
  EXPECT_TRUE((*sim)->WaitHeld("submit", 1));
  EXPECT_TRUE((*sim)->Release("submit", 1).has_value());
  sync.join();
  const std::string jobSet = submitted["resultInfo"].value("jobSetID", "");
  ASSERT_FALSE(jobSet.empty()) << submitted.dump();
  send("/api/v1/getTaskStatus", [&](Json& b) { Replace(b, "jobSetID", jobSet); });
  send("/api/v1/stopInferenceTask", [&](Json& b) { Replace(b, "jobSetID", jobSet); });

  // The asynchronous task waits in its submission while it is looked at and cancelled.
  const std::string task = send("/api/v1/submitInferenceTaskAsync").value("task_id", "");
  ASSERT_FALSE(task.empty());
  EXPECT_TRUE((*sim)->WaitHeld("submit", 2));
  send("/api/v1/getInferenceTaskAsync", [&](Json& b) { Replace(b, "task_id", task); });
  send("/api/v1/cancelInferenceTaskAsync", [&](Json& b) { Replace(b, "task_id", task); });
  EXPECT_TRUE((*sim)->Release("submit").has_value());

  // Every request example was sent.
  for (const auto& [route, body] : examples) EXPECT_TRUE(sent.contains(route)) << route;
}

}  // namespace
}  // namespace orvalo::testing
