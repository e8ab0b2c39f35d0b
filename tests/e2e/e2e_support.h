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
#include "http/http_call.h"
#include "testing/background_process.h"
#include "testing/file_text.h"
#include "testing/local_http_server.h"
#include "testing/sim_process.h"
#include "testing/train_args.h"

namespace orvalo::testing::e2e {

namespace fs = std::filesystem;

// A finished process's exit, signal and output, for failure messages.
inline std::string Describe(const ProcessResult& r) {
  return "exit " + std::to_string(r.exit_status) + " signal " + std::to_string(r.signal) +
         "\n--- stdout\n" + r.out + "\n--- stderr\n" + r.err;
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

// What a train run uploads, below `root`: the repository root/repo (MakeRepository) and the
// dataset directory root/dataset holding train.csv. False when the repository could not be
// made.
inline bool MakeTrainInputs(const fs::path& root) {
  if (!MakeRepository(root / "repo")) return false;
  WriteText(root / "dataset/train.csv", "x,y\n1,2\n");
  return true;
}

// The code option for the committed repository at `repo`, branch "main".
inline std::string RepoCodeConfig(const fs::path& repo) {
  return R"({"id":1,"code_repo_name":"repo","git_url":"file://)" + repo.string() +
         R"(","git_branch":"main"})";
}

// The options of a `train` run on the simulator's first cluster, image 7, start file
// src/train.py and run arguments ["epochs=3"]: the code option `codeConfig`, the dataset in
// `dataset` and the results to `out`; `extra` options follow.
inline std::vector<std::string> TrainArgs(const std::string& codeConfig, const fs::path& dataset,
                                          const fs::path& out,
                                          const std::vector<std::string>& extra = {}) {
  return SimTrainRun(codeConfig, dataset, out).Build(extra);
}

// The body of an inference submission ("/api/v1/submitTask") on the simulator's first
// cluster, model "m/v1" of the simulator's host models, image 7, start file src/train.py, no
// run arguments. The service clones only from network addresses: `repoURL` is an
// HTTPRepository's.
inline std::string InferenceRequest(const std::string& repoURL) {
  return R"({"version":"v1","model":{"id":4,"name":"m","path":"m/v1"},"image":{"imageID":7},)"
         R"("code_config":{"git_url":")" +
         repoURL +
         R"(","git_branch":"main"},"resource":{"clusterId":"sim-cluster-1","type":"CPU",)"
         R"("name":"c1","availableCount":1,"BaseResourceSpecs":[{"type":"CPU","name":"c1",)"
         R"("availableValue":2}]},"command":"src/train.py"})";
}

// The environment that points orvalo at `sim`, plus `extra`.
inline std::map<std::string, std::optional<std::string>> SimEnv(
    const SimProcess& sim, std::map<std::string, std::optional<std::string>> extra = {}) {
  for (const auto& [k, v] : sim.Env()) extra.emplace(k, v);
  return extra;
}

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

  // `headerLines` ("Name: value") are sent with the request.
  CallResult Post(const std::string& path, const std::string& body, long timeoutMs = 120000,
                  const std::vector<std::string>& headerLines = {}) {
    return Call(port_, "POST", path, body, timeoutMs, headerLines);
  }

 private:
  uint16_t port_ = 0;
  bool ready_ = false;
  std::string last_failure_;
  std::unique_ptr<BackgroundProcess> proc_;
};

// A bare copy of a repository served in git's plain ("dumb") HTTP protocol on a loopback
// port: the files of the bare repository below "/repo.git/", read from disk, nothing else.
// For the service, which clones only from network addresses.
class HTTPRepository {
 public:
  HTTPRepository(const fs::path& repo, const fs::path& bare)
      : bare_(bare), server_([this](const HttpRequest& r) { return Serve(r); }) {
    ok_ = Git(repo.parent_path(), {"clone", "-q", "--bare", repo.string(), bare.string()}) &&
          Git(bare, {"update-server-info"});
  }
  bool ok() const { return ok_; }
  std::string url() const { return server_.url() + "/repo.git"; }
  // How many requests reached the repository (git fetching from it) so far.
  size_t requests() const { return server_.requestCount(); }

 private:
  HttpResponse Serve(const HttpRequest& r) {
    const std::string prefix = "/repo.git/";
    HttpResponse notFound;
    notFound.status = 404;
    notFound.reason = "Not Found";
    if (!r.path.starts_with(prefix) || r.path.find("..") != std::string::npos) return notFound;
    fs::path file = bare_ / r.path.substr(prefix.size());
    if (!fs::is_regular_file(file)) return notFound;
    HttpResponse ok;
    ok.headers = {{"Content-Type", "text/plain"}};
    ok.body = ReadFileText(file);
    return ok;
  }

  fs::path bare_;
  bool ok_ = false;
  LocalHttpServer server_;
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
