// What the robustness tests look at in a running `orvalo server`: its processes (from /proc),
// its memory figures, and raw connections that send and read bytes as a hostile or broken
// client would.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "testing/file_text.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {

struct ProcInfo {
  pid_t pid = 0;
  std::string comm;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

inline std::vector<ProcInfo> Processes() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = ReadFileText(std::string("/proc/") + e->d_name + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcInfo p;
    p.pid = std::atoi(e->d_name);
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgrp;
    out.push_back(p);
  }
  ::closedir(d);
  return out;
}

// The pid of `orvalo server --port PORT` (directly or under a wrapper that exec'd it).
inline pid_t ServerPid(uint16_t port) {
  const std::string want = std::string("server") + '\0' + "--port" + '\0' + std::to_string(port);
  for (const ProcInfo& p : Processes()) {
    std::string cmd = ReadFileText("/proc/" + std::to_string(p.pid) + "/cmdline");
    if (cmd.find(want) != std::string::npos && p.comm.starts_with("orvalo")) return p.pid;
  }
  return -1;
}

// The live git processes the server started (each leads a process group of its own, under
// a supervisor process that is the server's child).
inline std::vector<pid_t> ServerGits(pid_t server) {
  const std::vector<ProcInfo> all = Processes();
  std::set<pid_t> children;
  for (const ProcInfo& p : all) {
    if (p.ppid == server) children.insert(p.pid);
  }
  std::vector<pid_t> out;
  for (const ProcInfo& p : all) {
    if (children.contains(p.ppid) && p.comm == "git" && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

// Whether a live (not zombie) process is left in process group `pgrp`.
inline bool GroupAlive(pid_t pgrp) {
  for (const ProcInfo& p : Processes()) {
    if (p.pgrp == pgrp && p.state != 'Z') return true;
  }
  return false;
}

inline int64_t StatusKiB(pid_t pid, const std::string& key) {
  std::istringstream in(ReadFileText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Raises this process's own limit on descriptors to its hard limit; the soft limit after.
inline rlim_t RaiseOwnDescriptorLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

inline int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Up to 2,000 connections to `port` (as many as this process may open, its own limit
// raised), the i-th sending `first(i)` (nothing when empty) and then holding on.
inline std::vector<int> OpenAndHold(uint16_t port,
                                    const std::function<std::string(size_t)>& first) {
  const rlim_t own = RaiseOwnDescriptorLimit();
  const size_t want = std::min<size_t>(2000, own > 64 ? own - 64 : 0);
  std::vector<int> held;
  for (size_t i = 0; i < want; i++) {
    const int fd = Connect(port);
    if (fd < 0) break;
    const std::string part = first(i);
    if (!part.empty()) (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  return held;
}

inline bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Everything the peer sends until it closes (or `limit` passes); `*closed` tells which.
inline std::string ReadAll(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  if (closed != nullptr) *closed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline std::string Submission(const std::string& gitURL, const fs::path& mountPath) {
  return R"({"version":"v1","model":{"id":4,"name":"m","path":"m/v1"},"image":{"imageID":7},)"
         R"("code_config":{"id":1,"code_repo_name":"repo","git_url":")" +
         gitURL + R"(","git_branch":"main","mount_path":")" + mountPath.string() +
         R"("},"resource":{"clusterId":"sim-cluster-1","type":"CPU","name":"c1",)"
         R"("availableCount":1,"BaseResourceSpecs":[]},"command":"src/train.py"})";
}

inline std::string PostRequest(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each test in a scratch directory of its own, with `orvalo server` started as it needs.
class RobustServerTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = dir_.path(); }
  // `orvalo server` on `port` under the descriptor limits `nofile` ("soft:hard").
  BackgroundProcess ServerUnderLimit(const SimProcess& sim, const std::string& nofile,
                                     uint16_t port) {
    return BackgroundProcess(
        "/usr/bin/prlimit",
        {"--nofile=" + nofile, OrvaloBinary(), "server", "--port", std::to_string(port)},
        SimEnv(sim), root_ / "server");
  }

  static void WaitHealthy(BackgroundProcess& server, uint16_t port) {
    ASSERT_TRUE(PollUntil([&] { return Call(port, "GET", "/health", "", 1000).status == 200; },
                          std::chrono::seconds(30), std::chrono::milliseconds(50)))
        << server.Out() << server.Err();
  }

  ScratchDir dir_;
  fs::path root_;
};

}  // namespace orvalo::testing::e2e
