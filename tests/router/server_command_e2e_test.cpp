// `orvalo server` as a process: start-up messages, serving, and the exit statuses of its
// start-up failures. Runs the built binaries (ORVALO_BINARY_DIR/orvalo and orvalo-sim).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/http_call.h"
#include "router/server_process.h"
#include "testing/local_http_server.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"
#include "testing/sim_process.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;
using testing::ServerProcess;

// Starts the built server as a child process and judges it from outside, by its output, its exit
// status and its replies over HTTP. A simulator process supplies the environment from which most
// runs get their settings. Tests of a good start wait for the port named in the start line before
// they call it. Tests of a refused start wait up to 30 s for the exit status, then check the
// message and that no start line was written. Here status 2 goes with unusable values in variables
// or the connection string, and status 1 with a token file, settings source or port that fails.
class ServerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without either program there is nothing to run, so the tests are reported as skipped, not
    // failed; a skip in SetUp also keeps the test body from running.
    if (!std::filesystem::exists(testing::OrvaloBinary()) ||
        !std::filesystem::exists(testing::SimBinaryPath())) {
      GTEST_SKIP() << "build the orvalo and orvalo-sim targets first";
    }
  }
  testing::ScratchDir dir;
};

TEST_F(ServerCommandTest, PrintsItsSettingsMaskedAndServes) {
  auto sim = testing::SimProcess::Start();
  ASSERT_TRUE(sim.has_value()) << sim.error().text();
  // Port 0: the server takes a free port and names it in its start line, written once bound.
  ServerProcess server(dir, 0, (*sim)->Env());
  const int port = server.WaitPort();
  ASSERT_NE(port, 0) << server.Out() << server.Err();
  // Copied after the start line has appeared. The settings line looked for below must already be
  // in it, so it has to be written before the server serves.
  const std::string out = server.Out();
  EXPECT_NE(out.find("Starting HTTP server on 0.0.0.0:" + std::to_string(port) + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(testing::Call(static_cast<uint16_t>(port), "GET", "/health", "", 5000).status, 200)
      << server.Err();
  // The third value is the password, printed as six asterisks. The next check makes sure the
  // simulator's real password is nowhere in this output.
  EXPECT_NE(out.find("apiCfg is :  {/auth/login demo ****** http://127.0.0.1:"), std::string::npos)
      << out;
  EXPECT_EQ(out.find((*sim)->password()), std::string::npos);
  // An empty connection string is only reported and the server goes on, unlike the malformed one
  // in StartUpFailuresEndWithTheirStatus, which ends it.
  EXPECT_NE(server.Err().find("MySQLDSN 为空：异步推理提交将不可用\n"), std::string::npos);
  // Without a token the API is open, and the log says so once.
  const std::string warning =
      "warning: no API token is set (ORVALO_SERVER_TOKEN or --token-file): the API under "
      "/api/v1 is open to anyone who can reach this port\n";
  EXPECT_NE(server.Err().find(warning), std::string::npos) << server.Err();
  // The first and the last place it is found are the same, so it was written once.
  EXPECT_EQ(server.Err().find(warning), server.Err().rfind(warning));
  EXPECT_EQ(
      testing::Call(static_cast<uint16_t>(port), "POST", "/api/v1/getTaskStatus", "{}").status,
      200);
  // A wait of 0 ms just asks: -1 means the process has not ended.
  EXPECT_EQ(server.WaitExit(0ms), -1);  // still serving
}

// Whether something accepts TCP connections at `ip`:`port`.
bool Accepts(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  // On a loopback address without a listener the connection is refused at once, so no timeout is
  // needed to get false.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST_F(ServerCommandTest, ListensOnTheGivenHostAndTakesItsTokenFromAFile) {
  auto sim = testing::SimProcess::Start();
  ASSERT_TRUE(sim.has_value()) << sim.error().text();
  // The line break at the end is not part of the token: the bare "file-token" is accepted below.
  const std::string tokenFile = dir.Write("token", "file-token\n");
  ::chmod(tokenFile.c_str(), 0600);
  auto env = (*sim)->Env();
  // Both sources are set, with different tokens, so the replies show which one the server took.
  env.emplace_back("ORVALO_SERVER_TOKEN", "env-token");
  ServerProcess server(dir, 0, env, {"--host", "127.0.0.1", "--token-file", tokenFile});
  const int port = server.WaitPort();
  ASSERT_NE(port, 0) << server.Out() << server.Err();
  EXPECT_NE(server.Out().find("Starting HTTP server on 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << server.Out();
  EXPECT_EQ(testing::Call(static_cast<uint16_t>(port), "GET", "/health", "", 5000).status, 200)
      << server.Err();
  EXPECT_EQ(server.Err().find("warning: no API token"), std::string::npos) << server.Err();
  EXPECT_TRUE(Accepts("127.0.0.1", port));
  EXPECT_FALSE(Accepts("127.0.0.2", port));  // another local address: not listened on

  auto call = [&](const std::string& token) {
    // The empty body is on purpose: a request let through gets HTTP 200 with code 400 inside, and
    // a refused one gets 401 before its body matters.
    return testing::Call(static_cast<uint16_t>(port), "POST", "/api/v1/getTaskStatus", "", 20000,
                         {"Authorization: Bearer " + token});
  };
  EXPECT_EQ(call("env-token").status, 401);  // the file wins
  auto ok = call("file-token");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"code":400,"message":"请求参数错误: EOF","data":null})");
  // Neither token may appear in the output, not even the one that was passed over.
  for (const std::string& secret : {"file-token", "env-token"}) {
    EXPECT_EQ(server.Out().find(secret), std::string::npos);
    EXPECT_EQ(server.Err().find(secret), std::string::npos);
  }
}

// ORVALO_SERVER_TOKEN set to nothing (or blanks) is a mistake in the start command that
// would open the API to everyone: status 2 and one line naming the variable, before the
// settings are read. A token file without a token keeps its own refusal (status 1).
TEST_F(ServerCommandTest, ATokenVariableWithoutATokenStopsTheStart) {
  auto sim = testing::SimProcess::Start();
  ASSERT_TRUE(sim.has_value()) << sim.error().text();
  for (const char* blank : {"", "   "}) {
    SCOPED_TRACE(std::string("ORVALO_SERVER_TOKEN='") + blank + "'");
    // Each run gets a directory of its own, so nothing left by one run can be taken for the output
    // of the next.
    testing::ScratchDir d;
    auto env = (*sim)->Env();
    env.emplace_back("ORVALO_SERVER_TOKEN", blank);
    ServerProcess server(d, 0, env);
    EXPECT_EQ(server.WaitExit(30s), 2);
    const std::string err = server.Err();
    // One line break in all, so the refusal is the only line on stderr.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("Server failed to start: ORVALO_SERVER_TOKEN is set but holds no token; "
                       "set a token, or unset it to serve without one\n"),
              std::string::npos)
        << err;
    // Neither the settings read nor anything served.
    EXPECT_EQ(server.Out().find("apiCfg is"), std::string::npos) << server.Out();
    EXPECT_EQ(server.Out().find("Starting HTTP server"), std::string::npos) << server.Out();
  }

  const std::string emptyFile = dir.Write("empty-token", "\n");
  ::chmod(emptyFile.c_str(), 0600);
  auto env = (*sim)->Env();
  // The variable is empty here as well, yet the refusal names the file and the status is 1: with
  // --token-file given, the empty variable is not what stops the start.
  env.emplace_back("ORVALO_SERVER_TOKEN", "");
  ServerProcess server(dir, 0, env, {"--token-file", emptyFile});
  EXPECT_EQ(server.WaitExit(30s), 1);
  EXPECT_NE(server.Err().find("Server failed to start: token file: " + emptyFile +
                              ": the file holds no token\n"),
            std::string::npos)
      << server.Err();
  EXPECT_EQ(server.Out().find("Starting HTTP server"), std::string::npos) << server.Out();
}

TEST_F(ServerCommandTest, AKnownHostsFileSshCannotUseStopsTheStart) {
  auto sim = testing::SimProcess::Start();
  ASSERT_TRUE(sim.has_value()) << sim.error().text();
  const std::string missing = dir.Join("missing");
  const std::string plain = "only letters, digits and \"/._-+,=@:~\" are passed to it";
  // The first path does not exist. The second file does exist, though empty, so it can be refused
  // only for the space in its name; the message has to quote the path and name the character.
  const std::pair<std::string, std::string> cases[] = {
      {missing, "ORVALO_SSH_KNOWN_HOSTS: read " + missing + ": no such file or directory"},
      {dir.Write("known hosts", ""), "ORVALO_SSH_KNOWN_HOSTS: ssh cannot be given the path \"" +
                                         dir.Join("known hosts") + "\": it holds ' '; " + plain},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(value);
    testing::ScratchDir d;
    auto env = (*sim)->Env();
    env.emplace_back("ORVALO_SSH_KNOWN_HOSTS", value);
    ServerProcess server(d, 0, env);
    EXPECT_EQ(server.WaitExit(30s), 2);
    const std::string err = server.Err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("Server failed to start: " + message + "\n"), std::string::npos) << err;
    EXPECT_EQ(server.Out().find("Starting HTTP server"), std::string::npos) << server.Out();
  }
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
    ServerProcess server(d, 0, (*sim)->Env());
    EXPECT_EQ(server.WaitExit(30s), 2);
    std::string err = server.Err();
    // The string opens a parenthesis after tcp and never closes it, which is what the message
    // reports. It holds a password as well, so the checks below make sure that the error does not
    // repeat it.
    EXPECT_NE(err.find("初始化MySQL失败: invalid DSN: network address not terminated"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("secret-pw"), std::string::npos);
    EXPECT_EQ(server.Out().find("secret-pw"), std::string::npos);
    EXPECT_EQ(server.Out().find("Starting HTTP server"), std::string::npos);
  }

  // Settings that cannot be read: status 1 with the cause.
  testing::LocalHttpServer notConfig([](const testing::HttpRequest&) {
    return testing::HttpResponse::Json("", 404, "Not Found");
  });
  {
    testing::ScratchDir d;
    // Only these two variables are passed, without a simulator. The settings are therefore asked
    // from the local server above, which answers everything with 404.
    ServerProcess server(
        d, 0, {{"NACOS_HOST", "127.0.0.1"}, {"NACOS_PORT", std::to_string(notConfig.port())}});
    EXPECT_EQ(server.WaitExit(30s), 1);
    EXPECT_NE(server.Err().find("初始化配置读取器失败: "), std::string::npos) << server.Err();
  }

  // A port that cannot be listened on (another listener on all interfaces): status 1.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The system picks a free port for the blocking listener; getsockname below reads back which
  // one, so that the server can be told to use it.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Working settings, so that the start gets as far as binding and the busy port is the only thing
  // left to fail.
  auto good = testing::SimProcess::Start();
  ASSERT_TRUE(good.has_value()) << good.error().text();
  {
    testing::ScratchDir d;
    ServerProcess server(d, ntohs(addr.sin_port), (*good)->Env());
    EXPECT_EQ(server.WaitExit(30s), 1);
    EXPECT_NE(server.Err().find("Server failed to start: bind: Address already in use"),
              std::string::npos)
        << server.Err();
    // The start line comes only once the port is bound.
    EXPECT_EQ(server.Out().find("Starting HTTP server"), std::string::npos) << server.Out();
  }
  ::close(busy);
}

// Each run gets one bad variable and no simulator, so the refusal has to come without any settings
// to read.
TEST_F(ServerCommandTest, InvalidDeadlinesAndBodyBudgetStopTheStartWithStatus2) {
  struct Case {
    const char* name;
    const char* value;
    std::string line;
  };
  // The values probe the edges: 0 is just below the lowest deadline, 3601 just above the highest,
  // and "ten" is no number at all. 1048576 is a proper number but below the smallest budget of
  // 8388608. Each message repeats the value and gives the accepted range.
  const std::vector<Case> cases = {
      {"ORVALO_HEADER_TIMEOUT", "0",
       R"(ORVALO_HEADER_TIMEOUT: invalid deadline "0" (whole seconds from 1 to 3600))"},
      {"ORVALO_BODY_TIMEOUT", "3601",
       R"(ORVALO_BODY_TIMEOUT: invalid deadline "3601" (whole seconds from 1 to 3600))"},
      {"ORVALO_IDLE_TIMEOUT", "ten",
       R"(ORVALO_IDLE_TIMEOUT: invalid deadline "ten" (whole seconds from 1 to 3600))"},
      {"ORVALO_BODY_BUDGET", "1048576",
       R"(ORVALO_BODY_BUDGET: invalid budget "1048576" (a whole number of bytes from 8388608 to 1099511627776))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir d;
    ServerProcess server(d, 0, {{c.name, c.value}});
    EXPECT_EQ(server.WaitExit(30s), 2);
    // One line, in the logger's form, and nothing served.
    const std::string err = server.Err();
    // Only the end of the line is compared, because the logger puts its own text in front. The
    // leading space marks where that text stops.
    EXPECT_TRUE(err.ends_with(" Server failed to start: " + c.line + "\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Nothing may be served with a refused value, not even for a moment before the exit.
    EXPECT_EQ(server.Out().find("Starting HTTP server"), std::string::npos) << server.Out();
  }
}

}  // namespace
}  // namespace orvalo
