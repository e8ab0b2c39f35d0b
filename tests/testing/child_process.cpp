/*
 * Runs a child with its output captured in memory through two pipes. A reader thread appends what
 * arrives to the buffers under the mutex and wakes WaitForOutput, while the owner signals the
 * child or waits for it. The reader ends when both pipes reach their end, so the child has to be
 * finished, or killed, before the thread is joined.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvalo::testing {

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env) {
  const SpawnVectors vectors(binary, args, env);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of spawned programs; a stray copy of a write end
  // would hold back the end of file. The copies made by dup2 as 1 and 2 do not inherit the flag
  // and stay open in the child.
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    err_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    err_ = std::string("pipe: ") + std::strerror(errno);
    close(outPipe[0]);
    close(outPipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The child starts with default signal handling and nothing blocked, whatever the test
  // process has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, vectors.argv(), vectors.envp());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends have to go, or the reader would never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    pid_ = -1;
    close(outPipe[0]);
    close(errPipe[0]);
    // posix_spawn returns the error number, so rc is used here and not errno.
    err_ = std::string("spawn failed: ") + std::strerror(rc);
    // No reader will run, so this lets WaitForOutput return at once.
    closed_ = true;
    return;
  }
  reader_ = std::thread([this, o = outPipe[0], e = errPipe[0]] { Read(o, e); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::Read(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      // A hang-up without data also sets revents; the read below then returns 0 and the pipe is
      // closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        std::lock_guard lock(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        open--;
      }
      cv_.notify_all();
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::string ChildProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Looks at standard output only. The wait also ends when the output closes, hence the second
  // search, still under the lock, to tell a match from an end without one.
  return cv_.wait_for(lock, timeout, [&] {
    return out_.find(text) != std::string::npos || closed_;
  }) && out_.find(text) != std::string::npos;
}

void ChildProcess::Signal(int signo) {
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

// Unlike a plain wait, running out of time kills the child, and the result then normally carries
// SIGKILL as its signal. A repeated call returns the stored result.
ProcessResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || reaped_) {
    result_.out = Out();
    result_.err = Err();
    return result_;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reaped_ = true;
  // Joined before the buffers are copied, so output still in the pipes at exit is included.
  if (reader_.joinable()) reader_.join();
  if (WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  result_.out = Out();
  result_.err = Err();
  return result_;
}

}  // namespace orvalo::testing
