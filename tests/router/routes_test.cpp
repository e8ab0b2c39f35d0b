// The service's route table as a client sees it: every route's reply, the documentation
// page and its redirects, and the examples of the API description.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_call.h"
#include "models/record.h"
#include "router/server_fixture.h"

namespace orvalo {
namespace {

using testing::Call;
using namespace server_test;

// Sends requests to a started server and compares status, body, content type and redirect with
// what a client should get. The first three tests hold their requests and expected replies here.
// The last one takes its requests from the description the server itself hands out, so description
// and handlers are checked against each other. Each test has to call StartServer before it uses
// port.
TEST_F(ServerTest, RouteTableAnswersEachRoute) {
  StartServer();
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    long status;
    std::string reply;
  };
  const std::string ids = R"({"localJobID":"1","jobSetID":"js-1"})";
  // Bodies are compared as whole text, so key order and the envelope's form count: some routes
  // answer with "message", others with "msg". A body that cannot be read gets HTTP 200 with code
  // 400 inside, while an unknown route gets a plain-text 404.
  const std::vector<Case> cases = {
      {"GET", "/health", "", 200, R"({"code":200,"message":"success","data":{"status":"UP"}})"},
      {"POST", "/api/v1/uploadModel", R"({"name":"m"})", 200,
       R"({"code":200,"message":"success","data":{"modelID":601}})"},
      {"POST", "/api/v1/uploadCode", R"({"run_config":{}})", 200,
       R"({"code":200,"message":"success","data":{"codeID":501}})"},
      {"POST", "/api/v1/submitTask", R"({"resource":{"clusterId":"c"}})", 200,
       R"({"code":200,"msg":"","data":{"taskInfo":{"userID":0,"jobSetInfo":{"jobs":null}},)"
       R"("resultInfo":{"localJobID":"1","jobSetID":"js-1"}}})"},
      {"POST", "/api/v1/getTaskStatus", ids, 200,
       R"({"code":200,"msg":"","data":{"status":"Running","url":"http://infer"}})"},
      {"POST", "/api/v1/stopInferenceTask", ids, 200, R"({"code":200,"message":""})"},
      {"POST", "/api/v1/submitInferenceTaskAsync", "{}", 200,
       R"({"code":200,"msg":"","data":{"task_id":"inf_5_1"}})"},
      {"POST", "/api/v1/getInferenceTaskAsync", R"({"task_id":"inf_5_1"})", 200,
       R"({"code":200,"msg":"","data":{"task_id":"inf_5_1","status":"PENDING","progress":"已接收"}})"},
      {"POST", "/api/v1/getTaskStatus", "", 200,
       R"({"code":400,"message":"请求参数错误: EOF","data":null})"},
      // Unknown paths and known paths with another method.
      {"GET", "/nope", "", 404, "404 page not found"},
      {"POST", "/health", "{}", 404, "404 page not found"},
      {"GET", "/api/v1/submitTask", "", 404, "404 page not found"},
      {"POST", "/uploadModel", "{}", 404, "404 page not found"},
      {"GET", "/swagger/no-such-file.js", "", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = Call(port, c.method, c.path, c.body);
    // A call that got no reply stops the test here with its cause, before an empty reply is
    // compared.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    if (c.status == 200) EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  }
}

TEST_F(ServerTest, ServesTheDocumentationPage) {
  StartServer();
  auto index = Call(port, "GET", "/swagger/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.contentType, "text/html; charset=utf-8");
  // The bare directory address must give the same page as index.html.
  EXPECT_EQ(Call(port, "GET", "/swagger/").body, index.body);

  auto doc = Call(port, "GET", "/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.contentType, "application/json; charset=utf-8");
  Json parsed = Json::parse(doc.body);
  EXPECT_EQ(parsed["openapi"], "3.0.3");
  // A path added to the description or taken out of it changes this number.
  EXPECT_EQ(parsed["paths"].size(), 12u);  // the route table with /metrics, /ready, /api/v1/tasks
}

// The usual addresses of an API page lead to it.
TEST_F(ServerTest, DocsAndSwaggerRedirectToThePage) {
  StartServer();
  for (const char* path : {"/docs", "/swagger"}) {
    SCOPED_TRACE(path);
    auto r = Call(port, "GET", path);
    // The 302 itself is checked, so the call must not have followed the redirect.
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.redirect, "http://127.0.0.1:" + std::to_string(port) + "/swagger/index.html");
  }
  // Only GET is redirected; another method on the same path is an unknown route.
  EXPECT_EQ(Call(port, "POST", "/docs", "{}").status, 404);
}

// "Try it out" on the page sends each request body's example: every one must be a body the
// service takes (no code 400), not placeholders.
TEST_F(ServerTest, EveryRequestBodyOfTheDescriptionHasAWorkingExample) {
  StartServer();
  Json doc = Json::parse(Call(port, "GET", "/swagger/doc.json").body);
  // Counted so that the loops cannot pass by finding no request body at all.
  int bodies = 0;
  for (auto& [path, methods] : doc["paths"].items()) {
    for (auto& [method, op] : methods.items()) {
      if (!op.contains("requestBody")) continue;
      SCOPED_TRACE(method + " " + path);
      bodies++;
      const Json& media = op["requestBody"]["content"]["application/json"];
      ASSERT_TRUE(media.contains("example"));
      // Sent as POST whatever method the description names, so a body described under another
      // method would have to be handled here first.
      auto r = Call(port, "POST", path, media["example"].dump());
      ASSERT_EQ(r.status, 200) << r.body;
      Json reply = Json::parse(r.body);
      // HTTP 200 alone proves little, since a refused body also comes back with it; the envelope's
      // code tells them apart.
      EXPECT_EQ(reply["code"], 200) << r.body;
    }
  }
  EXPECT_EQ(bodies, 8);
}

}  // namespace
}  // namespace orvalo
