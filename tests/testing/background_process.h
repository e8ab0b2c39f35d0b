// A child process whose standard output and error go to files (so a long-running server's
// output never fills a pipe); killed (SIGKILL) and reaped when the owner goes away.
//
//   BackgroundProcess server(OrvaloBinary(), {"server", "--port", "8080"}, env, dir);
//   server.Signal(SIGTERM);
//   int status = server.Wait(std::chrono::seconds(10));
//
// The environment is the test's own with `env` applied on top (std::nullopt removes a
// variable); standard input is /dev/null. One owner thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvalo::testing {

class BackgroundProcess {
 public:
  // Output goes to `outputDir`/stdout.txt and stderr.txt (the directory is created).
  BackgroundProcess(const std::string& binary, const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env,
                    const std::filesystem::path& outputDir);
  ~BackgroundProcess() { Kill(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0 || status_ >= 0; }
  // The child's pid while it has not been reaped, else -1.
  pid_t pid() const { return pid_; }

  // The exit status (128 + signal when killed), or -1 while still running after `limit`.
  int Wait(std::chrono::milliseconds limit);
  // Sends `signo` (no effect once the child was reaped).
  void Signal(int signo);
  // SIGKILL and reap; the status afterwards.
  int Kill();

  std::string Out() const;
  std::string Err() const;

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace orvalo::testing
