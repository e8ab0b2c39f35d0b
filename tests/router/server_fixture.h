// The HTTP server with the service's route table over fake services, for the tests of the
// server itself (tests/http/server_test.cpp) and of the route table (routes_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "http/gate.h"
#include "http/http_call.h"
#include "http/http_server.h"
#include "router/router.h"
#include "testing/fake_services.h"

namespace orvalo::server_test {

// Each test gets new fakes with successful default replies. A test replaces the function members
// it cares about, then calls StartServer, which gives these same fakes to the handler.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = std::make_shared<fakes::FakeAuth>();
    prep = std::make_shared<fakes::FakePreparation>();
    inf = std::make_shared<fakes::FakeInference>();
    inf->status = [](const std::string&, const std::string&) {
      InferenceTaskStatusResponse r;
      r.Code = 200;
      r.Data = {"Running", "http://infer"};
      return Result<InferenceTaskStatusResponse>(r);
    };
    inf->stop = [](const std::string&, const std::string&) {
      return Result<StopInferenceTaskResponse>(StopInferenceTaskResponse{200, ""});
    };
    inf->submit = [](const ContextPtr&, InferenceSubmitTaskRequest&, const std::string&) {
      InferenceSubmitTaskResponse r;
      r.Code = 200;
      r.Data.ResultInfo = {"1", "js-1"};
      return Result<InferenceSubmitTaskResponse>(r);
    };
    inf->submitAsync = [](const InferenceSubmitTaskRequest&, const std::string&) {
      return Result<std::string>("inf_5_1");
    };
    // The id comes back in the reply, so a test can see which one the route passed on.
    inf->getAsync = [](const std::string& id) {
      InferenceAsyncTaskStatusResponse r;
      r.Code = 200;
      r.Data.TaskID = id;
      r.Data.Status = "PENDING";
      r.Data.Progress = "已接收";
      return Result<InferenceAsyncTaskStatusResponse>(r);
    };
    inf->cancelAsync = [](const std::string& id) {
      InferenceAsyncTaskStatusResponse r;
      r.Code = 200;
      r.Data.TaskID = id;
      r.Data.Status = "CANCELLED";
      r.Data.Progress = "已取消";
      return Result<InferenceAsyncTaskStatusResponse>(r);
    };
  }
  void TearDown() override {
    // Null when the test did not start a server.
    if (server) server->Stop();
  }

  // Address and port are overwritten whatever the caller passes; the other options are kept. Port
  // 0 takes a free port, which is read back into `port` after the start. A failed ASSERT here ends
  // this method but not the calling test.
  void StartServer(HTTPServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    server = std::make_unique<HTTPServer>(std::move(options));
    // Routes go in before Start, so no request can meet a server without them.
    RegisterRoutes(*server, NewHandler(auth, prep, inf));
    Status st = server->Start();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    port = server->Port();
    ASSERT_NE(port, 0);
  }

  // Makes every submission wait at `gate` and starts `n` of them; their replies.
  std::vector<std::future<testing::CallResult>> HoldSubmissions(testing::Gate& gate, int n) {
    // The gate is captured by reference and must outlive the held requests. The reply is replaced
    // before the first request is sent.
    inf->submit = [&gate](const ContextPtr&, InferenceSubmitTaskRequest&, const std::string&) {
      gate.Wait();
      return Result<InferenceSubmitTaskResponse>(InferenceSubmitTaskResponse{200, "", {}});
    };
    std::vector<std::future<testing::CallResult>> held;
    for (int i = 0; i < n; i++) {
      // A future from std::async waits for its thread when destroyed, so the gate has to be opened
      // before the returned vector goes away, or the test hangs. The port is copied, which keeps
      // the threads off the fixture.
      held.push_back(std::async(std::launch::async, [p = port] {
        return testing::Call(p, "POST", "/api/v1/submitTask", R"({"resource":{"clusterId":"c"}})");
      }));
    }
    return held;
  }

  std::shared_ptr<fakes::FakeAuth> auth;
  std::shared_ptr<fakes::FakePreparation> prep;
  std::shared_ptr<fakes::FakeInference> inf;
  std::unique_ptr<HTTPServer> server;
  uint16_t port = 0;
};

}  // namespace orvalo::server_test
