// The JSON line format of `orvalo server` end to end: with ORVALO_LOG_FORMAT=json, a server
// that serves every route (against the simulator and the test MariaDB) prints nothing but
// JSON objects, one a line, on both streams, its start-up block included; each reply's
// X-Request-Id is the request_id of that request's access line and handler lines, and the
// lines of an asynchronous task's worker carry the task id its submission returned.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "storage/mysql_dsn.h"
#include "storage/test_db.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every line of `text` as JSON; a line that is not a JSON object fails the test.
std::vector<json> JSONLines(const std::string& stream, const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      ADD_FAILURE() << stream << " line is not a JSON object: " << line;
      continue;
    }
    EXPECT_TRUE(j.contains("time") && j.contains("level") && j.contains("msg")) << line;
    out.push_back(std::move(j));
  }
  return out;
}

// The value of header `name` in a reply's header lines; empty when absent.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::istringstream in(headers);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return "";
}

class LogFormatE2E : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(LogFormatE2E, EveryLineIsJSONAndTheLinesOfARequestShareItsId) {
  const std::string dsn = testdb::TestDSN();
  if (dsn.empty()) {
    if (testdb::TestDSNRequired()) FAIL() << "ORVALO_TEST_DSN is not set" << testdb::kRequiredNote;
    GTEST_SKIP() << testdb::kSkipReason;
  }
  testdb::TableLock lock(dsn);
  const fs::path root = dir_.path();
  ASSERT_TRUE(MakeRepository(root / "repo"));
  HTTPRepository repo(root / "repo", root / "bare.git");
  ASSERT_TRUE(repo.ok());
  auto sim = SimProcess::Start({.scenario = "statuses: [{status: Completed}]\n"
                                            "result_delay_seconds: 0\n"
                                            "config: {mysqlDsn: \"" +
                                            dsn + "\"}\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  WriteText((*sim)->state_dir() / "host-models/m/v1/weights.bin", std::string(256, 'w'));
  ServerUnderTest server(**sim, root / "server",
                         {{"ORVALO_LOG_FORMAT", "json"}, {"TMPDIR", root.string()}});
  ASSERT_TRUE(server.ready()) << server.failure();

  struct Exchange {
    std::string method, path, body;
    std::string route;    // the route pattern the lines carry
    std::string handler;  // the handler whose "[name] 请求参数" line is printed; empty: none
    std::string sentID = "";  // X-Request-Id sent; empty: none
    int status = 200;
  };
  const std::string inference = InferenceRequest(repo.url());
  const std::string uploadCode = R"({"run_config":{"code_config":{"git_url":")" + repo.url() +
                                 R"(","git_branch":"main"},"command":"src/train.py","image":7}})";
  std::vector<Exchange> exchanges = {
      {"GET", "/health", "", "/health", "", "probe-1"},
      {"POST", "/api/v1/uploadModel", R"({"path":"m/v1"})", "/api/v1/uploadModel", "UploadModel",
       "trace:caller.v2_01"},
      {"POST", "/api/v1/uploadCode", uploadCode, "/api/v1/uploadCode", "UploadCode", "has space"},
      {"POST", "/api/v1/submitTask", inference, "/api/v1/submitTask", "SubmitInferenceTask"},
      {"POST", "/api/v1/submitInferenceTaskAsync", inference, "/api/v1/submitInferenceTaskAsync",
       "SubmitInferenceTaskAsync"},
      {"POST", "/api/v1/getTaskStatus", R"({"localJobID":"1"})", "/api/v1/getTaskStatus", ""},
      {"GET", "/api/v1/tasks?limit=5", "", "/api/v1/tasks", ""},
      {"GET", "/metrics", "", "/metrics", ""},
      {"GET", "/ready", "", "/ready", ""},
      {"GET", "/swagger/index.html", "", "/swagger/*", ""},
      {"GET", "/docs", "", "/docs", "", "", 302},
      {"GET", "/no/such/path", "", "unmatched", "", "", 404},
  };

  struct Answered {
    Exchange exchange;
    std::string requestID;
    json body;
  };
  std::vector<Answered> answered;
  auto call = [&](const Exchange& e) {
    std::vector<std::string> headers;
    if (!e.sentID.empty()) headers.push_back("X-Request-Id: " + e.sentID);
    CallResult r = Call(server.port(), e.method, e.path, e.body, 120000, headers);
    EXPECT_TRUE(r.error.empty()) << e.path << ": " << r.error;
    std::string id = HeaderValue(r.headers, "X-Request-Id");
    EXPECT_FALSE(id.empty()) << e.path << " replied without X-Request-Id:\n" << r.headers;
    if (e.sentID == "has space") {
      EXPECT_NE(id, e.sentID);
      EXPECT_EQ(id.size(), 16u) << id;
    } else if (!e.sentID.empty()) {
      EXPECT_EQ(id, e.sentID);
    }
    answered.push_back({e, id, json::parse(r.body, nullptr, false)});
    return answered.back();
  };
  std::string jobSetID, taskID;
  for (const Exchange& e : exchanges) {
    const Answered& a = call(e);
    if (e.path == "/api/v1/submitTask") {
      jobSetID = a.body["data"]["resultInfo"].value("jobSetID", "");
      ASSERT_FALSE(jobSetID.empty()) << a.body.dump();
    }
    if (e.path == "/api/v1/submitInferenceTaskAsync") {
      taskID = a.body["data"].value("task_id", "");
      ASSERT_FALSE(taskID.empty()) << a.body.dump();
    }
  }
  const std::string ids = R"({"localJobID":"1","jobSetID":")" + jobSetID + R"("})";
  call({"POST", "/api/v1/getTaskStatus", ids, "/api/v1/getTaskStatus", "QueryStatus"});
  call(
      {"POST", "/api/v1/stopInferenceTask", ids, "/api/v1/stopInferenceTask", "StopInferenceTask"});
  const Exchange query{"POST", "/api/v1/getInferenceTaskAsync",
                       R"({"task_id":")" + taskID + R"("})", "/api/v1/getInferenceTaskAsync",
                       "GetInferenceTaskAsync"};
  // The task runs on a worker of the server: its row says when it has ended.
  std::string status;
  EXPECT_TRUE(PollUntil(
      [&] {
        CallResult r = server.Post(query.path, query.body);
        json body = json::parse(r.body, nullptr, false);
        status = body.is_discarded() ? "" : body["data"].value("status", "");
        return status == "COMPLETED" || status == "FAILED";
      },
      120s, 50ms));
  EXPECT_EQ(status, "COMPLETED");
  call(query);

  // A graceful stop writes every access line before the process ends.
  server.process().Signal(SIGTERM);
  ASSERT_GE(server.process().Wait(60s), 0) << "the server did not stop";
  const std::vector<json> out = JSONLines("stdout", server.process().Out());
  const std::vector<json> err = JSONLines("stderr", server.process().Err());
  std::vector<json> all = out;
  all.insert(all.end(), err.begin(), err.end());

  auto printed = [&](const std::string& msgStart) {
    for (const json& j : all) {
      if (j.value("msg", "").starts_with(msgStart)) return true;
    }
    return false;
  };
  // The start-up block is in the same form.
  EXPECT_TRUE(printed("===== Environment Variables =====")) << server.process().Out();
  EXPECT_TRUE(printed("HTTP_PROXY: "));
  EXPECT_TRUE(printed("apiCfg is : "));
  EXPECT_TRUE(printed("Starting HTTP server on "));

  std::set<std::string> seenIDs;
  for (const Answered& a : answered) {
    SCOPED_TRACE(a.exchange.method + " " + a.exchange.path);
    EXPECT_TRUE(seenIDs.insert(a.requestID).second) << "id used twice: " << a.requestID;
    std::vector<json> lines;
    for (const json& j : all) {
      if (j.value("request_id", "") == a.requestID) lines.push_back(j);
    }
    int accessLines = 0;
    bool handlerLine = false;
    for (const json& j : lines) {
      EXPECT_EQ(j.value("route", ""), a.exchange.route) << j.dump();
      if (j.contains("status")) {
        accessLines++;
        EXPECT_EQ(j["status"], a.exchange.status) << j.dump();
        EXPECT_EQ(j["method"], a.exchange.method);
        EXPECT_EQ(j["path"], a.exchange.path);
        EXPECT_EQ(j["remote_addr"], "127.0.0.1");
        EXPECT_TRUE(j["duration_ms"].is_number()) << j.dump();
      }
      if (!a.exchange.handler.empty() &&
          j.value("msg", "").starts_with("[" + a.exchange.handler + "] 请求参数: ")) {
        handlerLine = true;
      }
    }
    EXPECT_EQ(accessLines, 1);
    if (!a.exchange.handler.empty()) EXPECT_TRUE(handlerLine) << "no handler line";
  }

  // The worker's lines carry the task's id, and none of them a request's.
  int taskLines = 0;
  bool completed = false;
  for (const json& j : all) {
    if (j.value("task_id", "") != taskID) continue;
    taskLines++;
    EXPECT_FALSE(j.contains("request_id")) << j.dump();
    if (j.value("msg", "").starts_with("异步推理任务[" + taskID + "] 已完成")) completed = true;
  }
  EXPECT_GT(taskLines, 1);
  EXPECT_TRUE(completed) << server.process().Out();

  // Secrets stay masked as in the text form.
  auto cfg = ParseMySQLDSN(dsn);
  ASSERT_TRUE(cfg) << cfg.error().text();
  for (const std::string& secret : {cfg->password, (*sim)->password()}) {
    if (secret.empty()) continue;
    EXPECT_EQ(server.process().Out().find(secret), std::string::npos);
    EXPECT_EQ(server.process().Err().find(secret), std::string::npos);
  }
}

// The default form is untouched: the text lines as before, and the id only in the reply.
TEST_F(LogFormatE2E, TheTextFormShowsNoIdInItsLines) {
  auto sim = SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();
  ServerUnderTest server(**sim, fs::path(dir_.path()) / "server");
  ASSERT_TRUE(server.ready()) << server.failure();
  CallResult r = Call(server.port(), "POST", "/api/v1/getTaskStatus", R"({"localJobID":"1"})",
                      20000, {"X-Request-Id: text-form-1"});
  EXPECT_EQ(HeaderValue(r.headers, "X-Request-Id"), "text-form-1");
  server.process().Signal(SIGTERM);
  ASSERT_GE(server.process().Wait(60s), 0);
  const std::string out = server.process().Out();
  EXPECT_EQ(out.find("text-form-1"), std::string::npos) << out;
  EXPECT_EQ(out.find("{\"time\""), std::string::npos) << out;
  EXPECT_NE(out.find("===== Environment Variables =====\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" | 200 | "), std::string::npos) << out;
  EXPECT_NE(out.find("POST    \"/api/v1/getTaskStatus\"\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvalo::testing::e2e
