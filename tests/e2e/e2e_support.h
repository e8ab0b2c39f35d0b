// Shared pieces of the end-to-end suites that drive the real binaries: file helpers, a
// committed git repository, a child process running in the background (for `orvalo server`
// and for runs that are killed on purpose), the server as a process, and a small pool that
// runs independent cases at the same time (each with its own simulator on its own port).
//
// Thread-safety: every helper may be used from several threads at once; one object of a
// class belongs to one thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/run_binary.h"
#include "router/http_call.h"
#include "testing/sim_process.h"

namespace orvalo::testing::e2e {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs git in `repo` (no shell); true on exit status 0.
inline bool Git(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-C", repo.string(), "-c", "user.email=t@example.com",
                                  "-c", "user.name=t", "-c", "init.defaultBranch=main"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProcess("/usr/bin/git", all, {}, std::chrono::seconds(60)).exit_status == 0;
}

// A committed repository on branch "main" holding src/train.py and a README.
inline bool MakeRepository(const fs::path& repo) {
  fs::create_directories(repo);
  WriteText(repo / "README.md", "a test repository\n");
  WriteText(repo / "src/train.py", "print('training')\n");
  return Git(repo, {"init", "-q"}) && Git(repo, {"add", "-A"}) &&
         Git(repo, {"commit", "-q", "-m", "init"});
}

// The environment that points orvalo at `sim`, plus `extra`.
inline std::map<std::string, std::optional<std::string>> SimEnv(
    const SimProcess& sim, std::map<std::string, std::optional<std::string>> extra = {}) {
  for (const auto& [k, v] : sim.Env()) extra.emplace(k, v);
  return extra;
}

// A child process whose standard output and error go to files; killed (SIGKILL) and
// reaped when the owner goes away.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& binary, const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env,
                    const fs::path& outputDir)
      : out_(outputDir / "stdout.txt"), err_(outputDir / "stderr.txt") {
    fs::create_directories(outputDir);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; e++) {
      std::string entry = *e;
      if (env.count(entry.substr(0, entry.find('='))) == 0) envStrings.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) envStrings.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvStrings = {binary};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  ~BackgroundProcess() { Kill(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0 || status_ >= 0; }

  // The exit status (128 + signal when killed), or -1 while still running after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pid_ <= 0) return status_;
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // SIGKILL and reap; the status afterwards.
  int Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ws = 0;
      ::waitpid(pid_, &ws, 0);
      pid_ = -1;
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    return status_;
  }

  std::string Out() const { return ReadText(out_); }
  std::string Err() const { return ReadText(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// `orvalo server` on a free loopback port against `sim`; Start returns once /health answers.
class ServerUnderTest {
 public:
  ServerUnderTest(const SimProcess& sim, const fs::path& dir,
                  std::map<std::string, std::optional<std::string>> env = {}) {
    for (int attempt = 0; attempt < 5 && !ready_; attempt++) {
      port_ = static_cast<uint16_t>(FreeLoopbackPort());
      proc_ = std::make_unique<BackgroundProcess>(
          OrvaloBinary(), std::vector<std::string>{"server", "--port", std::to_string(port_)},
          SimEnv(sim, env), dir / ("server-" + std::to_string(attempt)));
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        if (proc_->Wait(std::chrono::milliseconds(0)) >= 0) break;  // it ended: port taken?
        if (Call(port_, "GET", "/health", "", 1000).status == 200) {
          ready_ = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!ready_) last_failure_ = proc_->Out() + proc_->Err();
    }
  }

  bool ready() const { return ready_; }
  const std::string& failure() const { return last_failure_; }
  uint16_t port() const { return port_; }
  BackgroundProcess& process() { return *proc_; }

  CallResult Post(const std::string& path, const std::string& body, long timeoutMs = 120000) {
    return Call(port_, "POST", path, body, timeoutMs);
  }

 private:
  uint16_t port_ = 0;
  bool ready_ = false;
  std::string last_failure_;
  std::unique_ptr<BackgroundProcess> proc_;
};

// Runs fn(0) .. fn(count-1) on up to `parallel` threads and waits for all of them.
inline void RunInParallel(size_t count, size_t parallel, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t w = 0; w < parallel && w < count; w++) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) fn(i);
    });
  }
  for (auto& t : workers) t.join();
}

}  // namespace orvalo::testing::e2e
