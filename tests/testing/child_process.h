// A child process whose output can be watched while it runs and which can be signalled:
// for tests that interrupt the real binary part-way (RunProcess in tests/cmd/run_binary.h
// only returns once the child has ended).
//
//   ChildProcess child(binary, args, env);
//   ASSERT_TRUE(child.WaitForOutput("ready", std::chrono::seconds(30)));
//   child.Signal(SIGINT);
//   ProcessResult r = child.Wait(std::chrono::seconds(10));
//
// The environment is the test's own with `env` applied on top (std::nullopt removes a
// variable). Standard output and error are collected by a reader thread. The destructor
// kills (SIGKILL) and reaps a child that is still running. One owner thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/run_binary.h"

namespace orvalo::testing {

class ChildProcess {
 public:
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // -1 when the spawn failed (the reason is in Err()).
  pid_t pid() const { return pid_; }
  // What the child wrote so far.
  std::string Out() const;
  std::string Err() const;
  // Waits until standard output contains `text`; false at the time-out or when the child
  // closed its output without it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Sends `signo` to the child (no effect once it was reaped).
  void Signal(int signo);
  // Waits for the child to end (SIGKILL after `timeout`) and returns its status and output.
  ProcessResult Wait(std::chrono::milliseconds timeout);

 private:
  void Read(int outFd, int errFd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ProcessResult result_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::string out_, err_;
  std::thread reader_;
};

}  // namespace orvalo::testing
