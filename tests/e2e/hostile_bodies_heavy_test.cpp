// `orvalo server` decoding bodies shaped to cost the most per byte (millions of empty
// arrays), as a real process against the simulator: many at once stay within a fixed
// memory while the service keeps answering, and one whose client hangs up gives its share
// of the body budget back.
#include <gtest/gtest.h>

#include <future>
#include <iostream>

#include "e2e/server_process.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;

class HostileBodies : public RobustServerTest {};

// `{"task_id":"x","x":[E,E,...]}` of exactly `bytes` bytes (padded with blanks), for an
// empty container E: `[]` costs the most memory per byte, `{}` the most time in a reader
// that searches an object's members or its parent's elements.
std::string EmptyContainers(size_t bytes, std::string_view empty) {
  std::string s = R"({"task_id":"x","x":[)" + std::string(empty);
  s.reserve(bytes);
  while (s.size() + 1 + empty.size() + 2 <= bytes) (s += ',') += empty;
  s += "]}";
  s.append(bytes - s.size(), ' ');
  return s;
}

constexpr const char* kTaskRoute = "/api/v1/getInferenceTaskAsync";

// A request of the task route that asks the server to close the connection after its reply,
// so that reading until the close reads exactly the reply.
std::string ClosingRequest(const std::string& body) {
  return std::string("POST ") + kTaskRoute +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
constexpr const char* kRefusal = R"({"code":400,"message":"请求参数错误: json: the value at x[)";

TEST_F(HostileBodies, EightAtOnceStayWithinFixedMemoryWhileTheServiceAnswers) {
  constexpr size_t kBody = 8000000;
  constexpr size_t kCallers = 8;  // 64,000,000 bytes: within the default budget of 64 MiB
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  ServerUnderTest server(**sim, root_ / "server");
  ASSERT_TRUE(server.ready()) << server.failure();
  const pid_t pid = ServerPid(server.port());
  ASSERT_GT(pid, 0);
  const std::string request = ClosingRequest(EmptyContainers(kBody, "[]"));

  // Every body but its last byte is sent first, so that all are held at once; the last bytes
  // then start all eight decodings together.
  std::vector<int> fds;
  for (size_t i = 0; i < kCallers; i++) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  RunInParallel(kCallers, kCallers, [&](size_t i) {
    EXPECT_TRUE(SendAll(fds[i], request.data(), request.size() - 1));
  });
  auto probe = [&] {
    EXPECT_EQ(Call(server.port(), "GET", "/health", "", 30000).status, 200);
    CallResult task = Call(server.port(), "POST", kTaskRoute, R"({"task_id":"t-1"})", 30000);
    EXPECT_EQ(task.status, 200) << task.error;
    EXPECT_TRUE(task.body.starts_with(R"({"code":)")) << task.body;
  };
  probe();
  std::vector<std::future<std::string>> replies;
  for (int fd : fds) {
    replies.push_back(std::async(std::launch::async, [&request, fd] {
      if (!SendAll(fd, request.data() + request.size() - 1, 1)) return std::string("send failed");
      return ReadAll(fd, 120s);
    }));
  }
  probe();
  for (size_t i = 0; i < kCallers; i++) {
    const std::string reply = replies[i].get();
    ::close(fds[i]);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 300);
    EXPECT_NE(reply.find(kRefusal), std::string::npos) << reply.substr(0, 600);
  }
  probe();
  const int64_t peak = StatusKiB(pid, "VmHWM");
  RecordProperty("peak_rss_kib", static_cast<int>(peak));
  std::cout << kCallers << " bodies of " << kBody << " bytes: peak RSS " << peak << " KiB\n";
  EXPECT_LT(peak, 256 * 1024);
}

TEST_F(HostileBodies, ABodyWhoseClientHangsUpGivesItsBudgetBack) {
  constexpr size_t kBody = 8000000;
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim) << sim.error().text();
  // The smallest budget: one body of the largest size at a time.
  ServerUnderTest server(**sim, root_ / "server", {{"ORVALO_BODY_BUDGET", "8388608"}});
  ASSERT_TRUE(server.ready()) << server.failure();
  const std::string hostile = ClosingRequest(EmptyContainers(kBody, "{}"));
  {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, hostile.data(), hostile.size()));
    ::close(fd);  // gone before any reply
  }
  // A following body of the same size is taken within a few seconds (503 while the budget
  // is still held).
  const std::string next = R"({"task_id":")" + std::string(kBody - 16, 'x') + R"("})";
  CallResult r;
  EXPECT_TRUE(PollUntil(
      [&] {
        r = Call(server.port(), "POST", kTaskRoute, next, 30000);
        return r.status == 200;
      },
      10s, 50ms))
      << r.status << " " << r.body.substr(0, 300);
  EXPECT_TRUE(r.body.starts_with(R"({"code":)")) << r.body.substr(0, 300);
}

}  // namespace
}  // namespace orvalo::testing::e2e
