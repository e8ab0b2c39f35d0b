// Where `orvalo server` listens: ORVALO_HOST (the unit's environment file sets it) unless
// --host is given, and a bind failure line that names the address and port it tried.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "deploy/deploy_support.h"
#include "router/server_process.h"
#include "testing/loopback_port.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"
#include "testing/sim_process.h"

namespace orvalo::testing {
namespace {

using namespace std::chrono_literals;

// Whether something accepts TCP connections at `ip`:`port`.
bool Accepts(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class ServerListen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(OrvaloBinary()) || !std::filesystem::exists(SimBinaryPath())) {
      GTEST_SKIP() << "build the orvalo and orvalo-sim targets first";
    }
    auto sim = SimProcess::Start();
    ASSERT_TRUE(sim.has_value()) << sim.error().text();
    sim_ = std::move(*sim);
  }
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(ServerListen, OrvaloHostIsTheAddressUnlessHostIsGiven) {
  struct Case {
    const char* what;
    std::optional<std::string> envHost;
    std::vector<std::string> args;
    std::string listens;  // the address of the start line, which accepts connections
    std::string refuses;  // an address that must not accept (empty: none checked)
  };
  const std::vector<Case> cases = {
      {"ORVALO_HOST alone", "127.0.0.1", {}, "127.0.0.1", "127.0.0.2"},
      {"--host wins", "127.0.0.2", {"--host", "127.0.0.1"}, "127.0.0.1", "127.0.0.2"},
      {"ORVALO_HOST empty: all interfaces", "", {}, "0.0.0.0", ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const int port = FreeLoopbackPort();
    auto env = sim_->Env();
    if (c.envHost) env.emplace_back("ORVALO_HOST", *c.envHost);
    ServerProcess server(dir, port, env, c.args);
    const std::string started =
        "Starting HTTP server on " + c.listens + ":" + std::to_string(port) + "\n";
    ASSERT_TRUE(PollUntil([&] { return server.Out().find(started) != std::string::npos; }))
        << c.what << "\n"
        << server.Out() << server.Err();
    EXPECT_TRUE(Accepts(c.listens == "0.0.0.0" ? "127.0.0.1" : c.listens, port)) << c.what;
    if (!c.refuses.empty()) EXPECT_FALSE(Accepts(c.refuses, port)) << c.what;
  }
}

TEST_F(ServerListen, ABindFailureNamesTheAddressAndPort) {
  // Another listener on the loopback address and port.
  int port = 0;
  const int busy = deploy::LoopbackListener(&port);
  ASSERT_GE(busy, 0);

  ScratchDir dir;
  auto env = sim_->Env();
  env.emplace_back("ORVALO_HOST", "127.0.0.1");
  ServerProcess server(dir, port, env);
  EXPECT_EQ(server.WaitExit(30s), 1);
  EXPECT_NE(server.Err().find("Server failed to start: bind: Address already in use (listen "
                              "address 127.0.0.1:" +
                              std::to_string(port) + ")\n"),
            std::string::npos)
      << server.Err();
  ::close(busy);
}

}  // namespace
}  // namespace orvalo::testing
