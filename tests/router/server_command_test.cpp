// `orvalo server` as a process: start-up messages, serving, and the exit statuses of its
// start-up failures. Runs the built binaries (ORVALO_BINARY_DIR/orvalo and orvalo-sim).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "router/http_call.h"
#include "testing/local_http_server.h"
#include "testing/scratch_dir.h"
#include "testing/sim_process.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;

// A variable set at run time wins over the directory compiled in, so the same test binary can be
// pointed at another build.
std::string BinaryDir() {
  const char* dir = std::getenv("ORVALO_BINARY_DIR");
  return dir != nullptr ? dir : ORVALO_BINARY_DIR;
}

// A file that cannot be opened gives an empty string, not an error, so output that was not written
// yet reads as no output.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of `orvalo server --port PORT` with the given environment additions.
class ServerProcess {
 public:
  // Starts the server in a forked child whose standard output and error go to two files in `dir`.
  // The environment additions are made after the fork, so the test process keeps its own
  // environment. If the binary cannot be executed, the child leaves with 127 through _exit, which
  // runs none of the exit handlers inherited from the test.
  ServerProcess(const testing::ScratchDir& dir, int port,
                const std::vector<std::pair<std::string, std::string>>& env)
      : out_(dir.Join("out.txt")), err_(dir.Join("err.txt")) {
    std::string bin = BinaryDir() + "/orvalo";
    std::string portText = std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      // O_TRUNC drops what an earlier server in the same directory wrote, so two servers must not
      // share a directory while both are in use.
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execl(bin.c_str(), bin.c_str(), "server", "--port", portText.c_str(), nullptr);
      ::_exit(127);
    }
  }
  // Also runs when an ASSERT leaves the test early, so no server outlives its test.
  ~ServerProcess() { Kill(); }

  // The exit status, or -1 when still running after `limit`.
  int WaitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // The child is reaped and its pid may be reused by the system; forgetting it keeps the
        // later Kill() from hitting a stranger.
        pid_ = -1;
        // Death by a signal is told apart as in a shell: SIGKILL, 9, gives 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void Kill() {
    // Also covers a failed fork, which leaves -1 here: kill with pid -1 would signal every process
    // the test is allowed to reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
};

class ServerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a partial build shows up as skipped
    // tests instead of failures.
    if (!std::filesystem::exists(BinaryDir() + "/orvalo") ||
        !std::filesystem::exists(testing::SimBinaryPath())) {
      GTEST_SKIP() << "build the orvalo and orvalo-sim targets first";
    }
  }
  testing::ScratchDir dir;
};

TEST_F(ServerCommandTest, PrintsItsSettingsMaskedAndServes) {
  auto sim = testing::SimProcess::Start();
  ASSERT_TRUE(sim.has_value()) << sim.error().text();
  int port = testing::UnusedLoopbackPort();
  ServerProcess server(dir, port, (*sim)->Env());
  long status = 0;
  // Up to 300 tries with 50 ms before each, so a server that does not come up gets at least 15 s
  // before the assertion below prints its error output.
  for (int i = 0; i < 300 && status != 200; i++) {
    std::this_thread::sleep_for(50ms);
    status = testing::Call(static_cast<uint16_t>(port), "GET", "/health", "", 1000).status;
  }
  ASSERT_EQ(status, 200) << server.Err();
  std::string out = server.Out();
  EXPECT_NE(out.find("apiCfg is :  {/auth/login demo ****** http://127.0.0.1:"), std::string::npos)
      << out;
  EXPECT_EQ(out.find((*sim)->password()), std::string::npos);
  // The line break belongs to the match: without it, port 808 would also be found in a line about
  // port 8080.
  EXPECT_NE(out.find("Starting HTTP server on 0.0.0.0:" + std::to_string(port) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(server.Err().find("MySQLDSN 为空：异步推理提交将不可用\n"), std::string::npos);
  EXPECT_EQ(server.WaitExit(0ms), -1);  // still serving
}

TEST_F(ServerCommandTest, StartUpFailuresEndWithTheirStatus) {
  // A database connection string that cannot be used: status 2, nothing served.
  auto sim = testing::SimProcess::Start(
      {.config_doc =
           "authUrl: /auth/login\nusername: demo\npassword: x\n"
           "baseUrl: http://127.0.0.1:1/\nmysqlDsn: \"u:secret-pw@tcp(127.0.0.1:1/db\"\n"});
  ASSERT_TRUE(sim.has_value()) << sim.error().text();
  {
    testing::ScratchDir d;
    ServerProcess server(d, testing::UnusedLoopbackPort(), (*sim)->Env());
    EXPECT_EQ(server.WaitExit(30s), 2);
    std::string err = server.Err();
    // The connection string above opens a parenthesis after tcp and does not close it, which is
    // what this message reports. The checks below make sure that the password in it reaches
    // neither output.
    EXPECT_NE(err.find("初始化MySQL失败: invalid DSN: network address not terminated"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("secret-pw"), std::string::npos);
    EXPECT_EQ(server.Out().find("secret-pw"), std::string::npos);
    EXPECT_EQ(server.Out().find("Starting HTTP server"), std::string::npos);
  }

  // Settings that cannot be read: status 1 with the cause.
  testing::LocalHttpServer notConfig([](const testing::HttpRequest&) {
    // Whatever path is asked for, the answer is 404, so the server finds a reachable host that has
    // no settings to give.
    return testing::HttpResponse::Json("", 404, "Not Found");
  });
  {
    testing::ScratchDir d;
    ServerProcess server(
        d, testing::UnusedLoopbackPort(),
        {{"NACOS_HOST", "127.0.0.1"}, {"NACOS_PORT", std::to_string(notConfig.port())}});
    EXPECT_EQ(server.WaitExit(30s), 1);
    EXPECT_NE(server.Err().find("初始化配置读取器失败: "), std::string::npos) << server.Err();
  }

  // A port that cannot be listened on (another listener on all interfaces): status 1.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; getsockname below writes the chosen one back into
  // `addr`.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Binding alone would not do: on Linux, SO_REUSEADDR lets a second socket bind to a port that is
  // bound, but not to one that is listening.
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Readable settings, so that the port is the one thing left to fail.
  auto good = testing::SimProcess::Start();
  ASSERT_TRUE(good.has_value()) << good.error().text();
  {
    testing::ScratchDir d;
    ServerProcess server(d, ntohs(addr.sin_port), (*good)->Env());
    EXPECT_EQ(server.WaitExit(30s), 1);
    EXPECT_NE(server.Err().find("Server failed to start: bind: Address already in use"),
              std::string::npos)
        << server.Err();
  }
  ::close(busy);
}

}  // namespace
}  // namespace orvalo
