// `orvalo train` killed (SIGKILL) in the middle of the result download, then run again into
// the same output directory: the killed run leaves nothing that looks like a complete
// archive or an unpacked result, and the second run completes.
//
// The simulator hands out platform addresses that lead through a TCP relay of this test;
// the relay passes everything on, except that it holds a download reply after its first
// bytes, so the run is caught mid-transfer every time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "e2e/e2e_support.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;

// Listens on 127.0.0.1 and relays each connection to 127.0.0.1:<upstream>. While holding is
// on, a reply that carries a Content-Disposition header (a download) is passed on up to
// `kHeldBodyBytes` bytes of its body and then stalls until the client goes away.
class HoldingRelay {
 public:
  static constexpr size_t kHeldBodyBytes = 256;

  HoldingRelay() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listen_, 64) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~HoldingRelay() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
    ::close(listen_);
  }

  int port() const { return port_; }
  void SetUpstream(int port) { upstream_ = port; }
  void SetHolding(bool on) { holding_ = on; }
  bool held() const { return held_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, client] { Relay(client); });
    }
  }

  void Relay(int client) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(upstream_.load()));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(up);
      ::close(client);
      return;
    }
    std::string replySeen;    // the reply stream so far, to find a download's header
    size_t forwarded = 0;     // bytes of the reply stream passed on
    size_t limit = SIZE_MAX;  // passed on at most, once a download reply is held
    bool open = true;
    while (open && !stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (forwarded >= limit) fds[1].events = 0;  // holding: read nothing more upstream
      if (::poll(fds, 2, 100) <= 0) continue;
      char buf[16384];
      if (fds[0].revents != 0) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0 || !WriteAll(up, buf, static_cast<size_t>(n))) open = false;
      }
      if (open && forwarded < limit && fds[1].revents != 0) {
        ssize_t n = ::read(up, buf, sizeof buf);
        if (n <= 0) break;
        replySeen.append(buf, static_cast<size_t>(n));
        if (limit == SIZE_MAX && holding_) {
          size_t d = replySeen.find("Content-Disposition:", forwarded > 64 ? forwarded - 64 : 0);
          size_t end = d == std::string::npos ? d : replySeen.find("\r\n\r\n", d);
          if (end != std::string::npos) limit = end + 4 + kHeldBodyBytes;
        }
        size_t pass = std::min(static_cast<size_t>(n), limit - forwarded);
        if (!WriteAll(client, buf, pass)) break;
        forwarded += pass;
        if (forwarded >= limit) held_ = true;
      }
    }
    ::close(up);
    ::close(client);
  }

  static bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> upstream_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> holding_{true};
  std::atomic<bool> held_{false};
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Regular files below `dir`, relative to it.
std::vector<std::string> FilesBelow(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), dir).string());
  }
  return files;
}

TEST(KillE2E, KilledDuringDownloadLeavesNoFileThatLooksCompleteAndRerunCompletes) {
  ScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(MakeTrainInputs(root));

  HoldingRelay relay;
  ASSERT_NE(relay.port(), 0);
  auto sim = SimProcess::Start(
      {.scenario = "statuses: [{status: Running, seconds: 1}, {status: Completed}]\n"
                   "result_delay_seconds: 0\n",
       .extra_args = {"--base-url", "http://127.0.0.1:" + std::to_string(relay.port()) + "/"}});
  ASSERT_TRUE(sim) << sim.error().text();
  relay.SetUpstream((*sim)->port());

  const fs::path out = root / "out";
  const std::vector<std::string> args =
      TrainArgs(RepoCodeConfig(root / "repo"), root / "dataset", out);
  const auto env = SimEnv(
      **sim, {{"ORVALO_REMOTE_LOG_DIR", (root / "logs").string()}, {"TMPDIR", root.string()}});

  // First run: killed as soon as the archive shows up in the output directory.
  {
    BackgroundProcess run(OrvaloBinary(), args, env, root / "run1");
    ASSERT_TRUE(run.started());
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (FilesBelow(out).empty() && run.Wait(0ms) < 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(FilesBelow(out).empty()) << run.Out() << run.Err();
    // (The relay notes the hold just after passing the bytes the client is writing.)
    ASSERT_TRUE(PollUntil([&] { return relay.held(); }, 30s, 20ms))
        << "the download was not caught mid-transfer";
    EXPECT_EQ(run.Kill(), 128 + SIGKILL) << run.Out() << run.Err();
  }
  // Only a partial download under a name that says so; nothing unpacked.
  for (const auto& f : FilesBelow(out)) {
    EXPECT_TRUE(f.ends_with(".part")) << "left as if complete: " << f;
    EXPECT_EQ(f.find('/'), std::string::npos) << f;
  }

  // Second run into the same directory, without holding anything back.
  relay.SetHolding(false);
  ProcessResult again = RunProcess(OrvaloBinary(), args, env, 150s);
  ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
  EXPECT_TRUE(fs::exists(out / "result/summary.txt"));
  for (const auto& f : FilesBelow(out)) {
    EXPECT_TRUE(f.starts_with("result/") || f.ends_with(".part")) << f;
  }
}

}  // namespace
}  // namespace orvalo::testing::e2e
