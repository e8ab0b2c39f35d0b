/*
 * Starts a child with its output sent to files, then polls, signals or kills it. The pid and the
 * last status are the shared state: a positive pid means a child still to be reaped, and reaping
 * it in Wait or Kill stores the status and sets the pid to -1, so later calls return the stored
 * value.
 */
#include "testing/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "cmd/run_binary.h"
#include "testing/file_text.h"

namespace orvalo::testing {
namespace {

// An exit code is passed through; death by signal 9 gives 128 + 9 = 137.
int StatusOf(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws); }

}  // namespace

BackgroundProcess::BackgroundProcess(const std::string& binary,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::optional<std::string>>& env,
                                     const std::filesystem::path& outputDir)
    : out_(outputDir / "stdout.txt"), err_(outputDir / "stderr.txt") {
  // Must come before the spawn: opening the output files creates them but not their directory.
  std::filesystem::create_directories(outputDir);
  const SpawnVectors vectors(binary, args, env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, vectors.argv(), vectors.envp()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
}

int BackgroundProcess::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pid_ <= 0) return status_;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
      // Forgotten at once, as the system may give a reaped pid to another process, which Signal
      // would then hit.
      pid_ = -1;
      status_ = StatusOf(ws);
      return status_;
    }
    // The child is left running, so the caller may wait again.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void BackgroundProcess::Signal(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

int BackgroundProcess::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    // A child that had already exited by itself keeps its own exit code here; the SIGKILL does not
    // change it.
    status_ = StatusOf(ws);
  }
  return status_;
}

std::string BackgroundProcess::Out() const { return ReadFileText(out_); }
std::string BackgroundProcess::Err() const { return ReadFileText(err_); }

}  // namespace orvalo::testing
