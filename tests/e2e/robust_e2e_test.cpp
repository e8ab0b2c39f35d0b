// `orvalo server` under load and faults, as a real process against the simulator: a
// descriptor limit exhausted by connections and freed again, idle connections at the
// descriptor limit, bodies sent without the token, connections that stall or idle past their
// deadlines, more synchronous submissions than allowed, a caller that hangs up while git
// clones, a git remote that accepts and never answers, and a paused database. The large
// bodies are in robust_heavy_test.cpp.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "e2e/e2e_support.h"
#include "e2e/server_process.h"
#include "http/raw_connection.h"
#include "models/record.h"
#include "testing/file_text.h"
#include "testing/private_mariadb.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

using testing::RawConnection;
using testing::RawReply;

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A git remote that accepts every connection and never answers; counts the connections.
class SilentRemote {
 public:
  SilentRemote() {
    // SOCK_CLOEXEC, here and on accepted connections, keeps these sockets out of the processes a
    // test starts. A child that inherited one would hold it open after the destructor has closed
    // it.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, so the kernel picks a free port at bind.
    // getsockname reads that port back for URL().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: Run polls listener_ at once, so the socket has to be listening by then.
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentRemote() {
    // Run notices the flag after at most one 50 ms poll. Joining before the closes means no thread
    // still polls listener_ or appends to held_, which is why held_ is read here without mu_.
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/repo.git"; }

  // Waits until `n` connections have been accepted in all, at most `limit`.
  bool WaitForConnections(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    // held_ does not shrink before destruction, so its size counts every connection accepted so
    // far, including those whose peer has since gone. On timeout the result is false unless the
    // count has been reached.
    return cv_.wait_for(lk, limit, [&] { return held_.size() >= n; });
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The short timeout lets the loop look at stop_ again when nobody connects. A timeout (0)
      // and an error (-1) are treated alike.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      // The descriptor is kept open and is not read or written. Closing it would end the client's
      // wait at once, and the tests need a git that hangs.
      held_.push_back(fd);
      cv_.notify_all();
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it while Run reads it without holding mu_.
  std::atomic<bool> stop_{false};
  // Guards held_ between Run, which appends, and WaitForConnections, which reads its size from the
  // test's thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
  std::thread thread_;
};

class RobustE2E : public RobustServerTest {};

TEST_F(RobustE2E, ConnectionsBeyondTheDescriptorLimitWaitAndTheServerAcceptsAgain) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
  // A soft limit below the hard one, which the server raises to the hard one at start.
  BackgroundProcess server = ServerUnderLimit(**sim, "200:256", port);
  // A fatal assertion inside a helper only returns from that helper. The wrapper ends the test
  // too, so nothing below runs against a server that did not come up.
  ASSERT_NO_FATAL_FAILURE(WaitHealthy(server, port));
  pid_t pid = ServerPid(port);
  ASSERT_GT(pid, 0);
  std::string limits = ReadFileText("/proc/" + std::to_string(pid) + "/limits");
  // The two columns are the soft and the hard limit. The server was started with 200 and 256, so
  // 256 in both shows that it raised the soft one. The match depends on the exact column padding
  // of /proc.
  EXPECT_NE(limits.find("Max open files            256                  256"), std::string::npos)
      << limits;

  // More connections than descriptors, each sending nothing; then all of them gone.
  std::vector<int> open;
  for (int i = 0; i < 400; i++) {
    int fd = Connect(port);
    // A failed connect is skipped, not fatal. Connections the server has not accepted still
    // succeed on this side, because the kernel completes them in the listen backlog, so more than
    // 256 can be open at once.
    if (fd >= 0) open.push_back(fd);
  }
  EXPECT_GT(open.size(), 256u);
  for (int fd : open) ::close(fd);

  CallResult health = Call(port, "GET", "/health", "", 20000);
  EXPECT_EQ(health.status, 200) << health.error << "\n" << server.Err();
  EXPECT_EQ(health.body, R"({"code":200,"message":"success","data":{"status":"UP"}})");
  // And again with every descriptor the connections held given back.
  for (int i = 0; i < 3; i++) EXPECT_EQ(Call(port, "GET", "/health").status, 200);
}

TEST_F(RobustE2E, IdleConnectionsAtTheDescriptorLimitDoNotKeepRequestsAway) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
  BackgroundProcess server = ServerUnderLimit(**sim, "256:256", port);
  ASSERT_NO_FATAL_FAILURE(WaitHealthy(server, port));

  // Up to 2,000 connections that send nothing, as many as this process may open.
  std::vector<int> idle = OpenAndHold(port, [](size_t) { return std::string(); });
  RecordProperty("idle_connections", static_cast<int>(idle.size()));
  // With 256 or fewer connections the server might never reach its limit, and the answer below
  // would prove nothing.
  EXPECT_GT(idle.size(), 256u);

  // Sent while all the idle connections are still open; they are closed only at the end of the
  // test. The server therefore has to make room by itself.
  CallResult health = Call(port, "GET", "/health", "", 60000);
  EXPECT_EQ(health.status, 200) << health.error << "\n" << server.Err();
  EXPECT_EQ(health.body, R"({"code":200,"message":"success","data":{"status":"UP"}})");
  RecordProperty("health_ms", static_cast<int>(health.took.count()));
  std::cout << "/health answered after " << health.took.count() << " ms behind " << idle.size()
            << " idle connections\n";
  for (int fd : idle) ::close(fd);
}

TEST_F(RobustE2E, BodiesSentWithoutTheTokenAreNeverRead) {
  constexpr const char* kToken = "tok-robust-3c1d";
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  ServerUnderTest server(**sim, root_ / "server", {{"ORVALO_SERVER_TOKEN", kToken}});
  ASSERT_TRUE(server.ready()) << server.failure();
  pid_t pid = ServerPid(server.port());
  ASSERT_GT(pid, 0);
  // Carries no Authorization header. The announced 8,000,000 bytes are below the server's
  // 8,388,608-byte body limit, so the size is no ground for a refusal and the missing token
  // decides.
  const std::string head =
      "POST /api/v1/uploadCode HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 8000000\r\n\r\n";

  // The head alone gets its 401.
  {
    RawConnection one(server.port());
    ASSERT_TRUE(one.Send(head));
    std::optional<RawReply> reply = one.ReadReply(20s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 401);
    EXPECT_NE(reply->body.find(R"("code":401)"), std::string::npos) << reply->body;
    // The announced body was never sent, so no further request could be told apart from it on this
    // connection. The server has to close it.
    EXPECT_TRUE(one.WaitClosed(30s));
  }

  // 64 connections each sending all but one byte of an 8,000,000-byte body.
  const int64_t before = StatusKiB(pid, "VmHWM");
  std::vector<std::future<int>> callers;
  for (int i = 0; i < 64; i++) {
    // std::launch::async gives each caller its own thread. Deferred calls would run one after
    // another inside get(), and the bodies would not be in flight together.
    callers.push_back(std::async(std::launch::async, [&] {
      RawConnection conn(server.port());
      if (!conn.ok() || !conn.Send(head)) return 0;
      const std::string part(1u << 20, 'x');
      // One byte short, so no body is ever complete: 7,999,999 bytes go out as seven pieces of
      // 1,048,576 and one of 659,967.
      size_t left = 8000000 - 1;
      // A failed send only ends the loop, since the server may answer and close while the caller
      // is still sending. The reply is read either way.
      while (left > 0 && conn.Send(std::string_view(part).substr(0, std::min(left, part.size())))) {
        left -= std::min(left, part.size());
      }
      std::optional<RawReply> reply = conn.ReadReply(30s);
      return reply ? reply->status : 0;
    }));
  }
  int unauthorized = 0;
  for (auto& f : callers) unauthorized += f.get() == 401 ? 1 : 0;
  // VmHWM is the peak resident size, so memory taken and released between the two readings still
  // shows.
  const int64_t after = StatusKiB(pid, "VmHWM");
  RecordProperty("peak_rss_growth_kib", static_cast<int>(after - before));
  // Recorded but not asserted: closing a connection with unread data can reset it, and the caller
  // then loses a 401 that was sent.
  RecordProperty("replies_401", unauthorized);
  std::cout << "64 bodies without the token: peak RSS " << before << " -> " << after << " KiB, "
            << unauthorized << " callers read their 401\n";
  // The bound is 80 MiB, or 81,920 KiB. Holding all 64 bodies would take about 500,000 KiB.
  EXPECT_LT(after - before, (64 + 16) * 1024) << "peak RSS grew from " << before << " KiB";
  EXPECT_EQ(Call(server.port(), "GET", "/health").status, 200);
}

TEST_F(RobustE2E, ConnectionsThatStallOrIdleAreClosedAtTheirDeadlines) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  ServerUnderTest server(
      **sim, root_ / "server",
      {{"ORVALO_HEADER_TIMEOUT", "1"}, {"ORVALO_BODY_TIMEOUT", "1"}, {"ORVALO_IDLE_TIMEOUT", "1"}});
  ASSERT_TRUE(server.ready()) << server.failure();
  // One connection for each deadline: halfHead stops inside a header name, halfBody lacks the last
  // 5 bytes of its body, and kept idles after a served request.
  RawConnection halfHead(server.port()), halfBody(server.port()), kept(server.port());
  ASSERT_TRUE(halfHead.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc"));
  const std::string whole = PostRequest("/api/v1/getTaskStatus", R"({"localJobID":"1"})");
  ASSERT_TRUE(halfBody.Send(whole.substr(0, whole.size() - 5)));
  ASSERT_TRUE(kept.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::optional<RawReply> health = kept.ReadReply(20s);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  // Had the server meant to close after this reply, the close awaited below would say nothing
  // about the idle deadline.
  EXPECT_EQ(health->Header("Connection"), "keep-alive");
  const auto start = Steady::now();
  for (RawConnection* c : {&halfHead, &halfBody, &kept}) {
    EXPECT_TRUE(c->WaitClosed(60s));
    EXPECT_EQ(c->pending(), "");
  }
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
  RecordProperty("closed_after_ms", static_cast<int>(tookMs));
  std::cout << "stalled and idle connections closed within " << tookMs << " ms\n";
  EXPECT_EQ(Call(server.port(), "GET", "/health").status, 200);
}

TEST_F(RobustE2E, SynchronousWorkIsBoundedAndEndsWithItsCaller) {
  // Declared before the server so that it is destroyed after it. Otherwise its sockets would close
  // under clones that are meant to hang.
  SilentRemote remote;
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  ServerUnderTest server(**sim, root_ / "server", {{"ORVALO_SYNC_LIMIT", "2"}});
  ASSERT_TRUE(server.ready()) << server.failure();
  pid_t pid = ServerPid(server.port());
  ASSERT_GT(pid, 0);

  // Two submissions whose clones hang on the silent remote: the limit is reached.
  std::vector<int> callers;
  // Plain sockets are used because these calls get no answer while git hangs, and the test must
  // choose when each caller hangs up.
  for (int i = 0; i < 2; i++) {
    fs::path mount = root_ / ("code-" + std::to_string(i));
    fs::create_directories(mount);
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    std::string req = PostRequest("/api/v1/submitTask", Submission(remote.URL(), mount));
    ASSERT_TRUE(SendAll(fd, req.data(), req.size()));
    callers.push_back(fd);
  }
  // Both connections reaching the remote shows that both clones are running, so the next
  // submission finds the limit of 2 used up.
  ASSERT_TRUE(remote.WaitForConnections(2, 60s)) << server.process().Out();

  // One more is refused at once, with the envelope and a Retry-After.
  CallResult refused = Call(server.port(), "POST", "/api/v1/submitTask",
                            Submission(remote.URL(), root_ / "code-x"), 20000);
  EXPECT_EQ(refused.status, 503) << refused.error;
  Json body = Json::parse(refused.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << refused.body;
  EXPECT_EQ(body["code"], 503);
  EXPECT_EQ(body["data"], nullptr);
  EXPECT_NE(body.value("message", "").find("请稍后重试"), std::string::npos) << refused.body;
  EXPECT_NE(refused.headers.find("Retry-After: 5"), std::string::npos) << refused.headers;
  EXPECT_FALSE(fs::exists(root_ / "code-x" / ".git"));
  // Probes are never held up by the work.
  EXPECT_EQ(Call(server.port(), "GET", "/health", "", 2000).status, 200);

  // The first caller hangs up: its git (with everything it started) is killed.
  std::vector<pid_t> gits = ServerGits(pid);
  ASSERT_EQ(gits.size(), 2u);
  const auto hungUp = Steady::now();
  ::close(callers[0]);
  ASSERT_TRUE(PollUntil([&] { return ServerGits(pid).size() == 1; }, 10s, 50ms));
  std::vector<pid_t> left = ServerGits(pid);
  // Which git belongs to callers[0] is not known, so it is found by elimination. With gits {100,
  // 101} and left {101}, left[0] differs from gits[0], so 100 is the one that ended.
  pid_t gone = left[0] == gits[0] ? gits[1] : gits[0];
  // Checks the whole process group under git's pid, because helpers that git started could outlive
  // it.
  ASSERT_TRUE(PollUntil([&] { return !GroupAlive(gone); }, 10s, 50ms));
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - hungUp).count();
  RecordProperty("git_gone_after_hangup_ms", static_cast<int>(tookMs));
  std::cout << "git process group gone " << tookMs << " ms after the caller hung up\n";

  // The other caller hangs up too: nothing of the clones is left running.
  ::close(callers[1]);
  EXPECT_TRUE(PollUntil([&] { return ServerGits(pid).empty(); }, 10s, 50ms));
}

TEST_F(RobustE2E, ACloneFromASilentRemoteFailsAtTheDeadline) {
  SilentRemote remote;
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  ServerUnderTest server(**sim, root_ / "server", {{"ORVALO_GIT_TIMEOUT", "2"}});
  ASSERT_TRUE(server.ready()) << server.failure();
  pid_t pid = ServerPid(server.port());
  fs::path mount = root_ / "code";
  fs::create_directories(mount);

  // The caller waits 60 s, far beyond the 2 s git deadline, so it is the server's deadline that
  // ends the call.
  CallResult r = server.Post("/api/v1/submitTask", Submission(remote.URL(), mount), 60000);
  // A failed clone is reported in the envelope: the HTTP status stays 200 and the body's code is
  // 500. The refusal over the synchronous limit differs, with 503 in both places.
  ASSERT_EQ(r.status, 200) << r.error;
  Json body = Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_EQ(body["code"], 500);
  EXPECT_NE(body.value("message", "").find("克隆失败"), std::string::npos) << r.body;
  RecordProperty("clone_failed_after_ms", static_cast<int>(r.took.count()));
  // Shows that git did reach the remote, so the failure came from its silence and not from a
  // refused connection.
  EXPECT_TRUE(remote.WaitForConnections(1, 1s));
  EXPECT_TRUE(ServerGits(pid).empty());
  // The directory it was given is as empty as before.
  EXPECT_TRUE(fs::is_empty(mount));
}

TEST_F(RobustE2E, APausedDatabaseMakesTheServerNotReadyAndItRecovers) {
  ORVALO_REQUIRE_MARIADBD();
  // A database of its own, because pausing a shared one would stall other tests.
  PrivateMariaDB mariadb;
  ASSERT_FALSE(mariadb.dsn().empty()) << "scripts/start-mariadb.sh failed:\n" << mariadb.log();
  // The 2 s timeouts bound the server's waits on the paused database, so its requests fail within
  // the callers' limits instead of hanging.
  const std::string dsn = mariadb.dsn() + "&timeout=2s&readTimeout=2s&writeTimeout=2s";
  auto sim = SimProcess::Start({.scenario = "config: {mysqlDsn: \"" + dsn + "\"}\n"});
  ASSERT_TRUE(sim) << sim.error().text();
  ServerUnderTest server(**sim, root_ / "server");
  ASSERT_TRUE(server.ready()) << server.failure();
  const std::string query = R"({"task_id":"inf_0_404"})";
  // Gives -1 for a body that is not a JSON object and 0 for one without a code, neither of which
  // equals a code expected below.
  auto code = [](const CallResult& r) {
    Json body = Json::parse(r.body, nullptr, false);
    return body.is_object() ? body.value("code", 0) : -1;
  };
  ASSERT_EQ(Call(server.port(), "GET", "/ready").status, 200);
  // The baseline: with the database running, an unknown task is a 404. The same query has to give
  // 500 during the pause and 404 again afterwards.
  ASSERT_EQ(code(server.Post("/api/v1/getInferenceTaskAsync", query)), 404);

  ASSERT_TRUE(mariadb.Pause());
  CallResult ready = Call(server.port(), "GET", "/ready", "", 20000);
  EXPECT_EQ(ready.status, 503) << ready.error;
  EXPECT_NE(ready.body.find("\"NOT_READY\""), std::string::npos) << ready.body;
  RecordProperty("ready_answer_ms", static_cast<int>(ready.took.count()));
  std::cout << "/ready answered " << ready.status << " after " << ready.took.count() << " ms\n";
  CallResult read = server.Post("/api/v1/getInferenceTaskAsync", query, 60000);
  EXPECT_EQ(read.status, 200) << read.error;
  EXPECT_EQ(code(read), 500) << read.body;
  CallResult submit =
      server.Post("/api/v1/submitInferenceTaskAsync",
                  Submission("http://127.0.0.1:1/nonexistent.git", root_ / "c"), 60000);
  EXPECT_EQ(submit.status, 200) << submit.error;
  EXPECT_EQ(code(submit), 500) << submit.body;
  // Liveness must not depend on the database: /health answers within 2 s while /ready reports 503.
  EXPECT_EQ(Call(server.port(), "GET", "/health", "", 2000).status, 200);

  ASSERT_TRUE(mariadb.Resume());
  EXPECT_TRUE(
      PollUntil([&] { return Call(server.port(), "GET", "/ready").status == 200; }, 60s, 50ms));
  // Readiness alone does not show that queries work, so the lookup from before the pause is
  // repeated.
  EXPECT_EQ(code(server.Post("/api/v1/getInferenceTaskAsync", query)), 404);
}

}  // namespace
}  // namespace orvalo::testing::e2e
