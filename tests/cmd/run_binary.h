// Runs the orvalo binary as a child process and collects what it writes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace orvalo::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  int signal = 0;        // the signal that ended it, if any
  std::string out;
  std::string err;
};

// The argv and envp of a child to spawn: `binary` then `args`; the test's own environment
// with `env` applied on top (a value sets the variable, std::nullopt removes it). The
// pointers stay valid while the object lives.
class SpawnVectors {
 public:
  SpawnVectors(const std::string& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env) {
    for (char** e = environ; *e != nullptr; e++) {
      std::string entry = *e;
      if (env.count(entry.substr(0, entry.find('='))) == 0) envStrings_.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) envStrings_.push_back(name + "=" + *value);
    }
    argStrings_ = {binary};
    argStrings_.insert(argStrings_.end(), args.begin(), args.end());
    for (auto& s : envStrings_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
    for (auto& s : argStrings_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
  }
  SpawnVectors(const SpawnVectors&) = delete;
  SpawnVectors& operator=(const SpawnVectors&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argStrings_, envStrings_;
  std::vector<char*> argv_, envp_;
};

inline std::string OrvaloBinary() {
  const char* dir = std::getenv("ORVALO_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : ORVALO_BINARY_DIR) + "/orvalo";
}

// Runs `binary` with `args`. The environment is the test's own with `env` applied on top:
// a value sets the variable, std::nullopt removes it. The child is killed after `timeout`.
inline ProcessResult RunProcess(const std::string& binary, const std::vector<std::string>& args,
                                const std::map<std::string, std::optional<std::string>>& env = {},
                                std::chrono::seconds timeout = std::chrono::seconds(60)) {
  ProcessResult result;
  const SpawnVectors vectors(binary, args, env);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, vectors.argv(), vectors.envp());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace orvalo::testing
