// The HTTP server with fake services and the probes a test gives, for the tests of /metrics,
// /ready and the graceful stop (tests/http/shutdown_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/http_call.h"
#include "router/observe.h"
#include "router/router.h"
#include "testing/fake_services.h"
#include "testing/text_lines.h"

namespace orvalo::observe_test {

using testing::Call;

using testing::LinesStartingWith;

// Runs an HTTPServer inside the test process, with fake services behind its handler, and reads its
// metrics back over real HTTP. SetUp only makes the fakes, so a test can still change them before
// StartServer hands them and the probes to the routes. StartServer also sets port, which Scrape
// and the tests' own calls need, so it has to come first.
class ObserveTest : public ::testing::Test {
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
    // This service fails by throwing, so a call of the stop route shows how an exception in a
    // handler is answered and counted.
    inf->stop = [](const std::string&, const std::string&) -> Result<StopInferenceTaskResponse> {
      throw std::runtime_error("stop exploded");
    };
  }
  void TearDown() override {
    if (server) server->Stop();
  }

  void StartServer(ServiceProbes probes = {}) {
    HTTPServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 lets the system pick a free port; the real number is known only after Start.
    options.port = 0;
    server = std::make_unique<HTTPServer>(std::move(options));
    RegisterRoutes(*server, NewHandler(auth, prep, inf), std::move(probes));
    Status st = server->Start();
    ASSERT_TRUE(st.has_value()) << st.error().text();
    port = server->Port();
  }

  std::string Scrape() {
    auto r = Call(port, "GET", "/metrics");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  }

  std::shared_ptr<fakes::FakeAuth> auth;
  std::shared_ptr<fakes::FakePreparation> prep;
  std::shared_ptr<fakes::FakeInference> inf;
  std::unique_ptr<HTTPServer> server;
  uint16_t port = 0;
};

}  // namespace orvalo::observe_test
