#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/supervised_process.h"
#include "testing/file_text.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A supervised `sh -c script`, with the test's PATH.
Result<SupervisedProcess> Shell(const std::string& script, int stdoutFd = -1) {
  SupervisedCommand c;
  c.program = "sh";
  c.args = {"sh", "-c", script};
  c.env = {"PATH=/usr/bin:/bin", "GREETING=hello"};
  c.stdoutFd = stdoutFd;
  return SupervisedProcess::Start(c);
}

// Waits for the program's end; its wait status, or -1 past a generous limit.
int WaitFor(SupervisedProcess& p) {
  int status = -1;
  testing::PollUntil(
      [&] {
        auto r = p.Poll();
        if (r && r->has_value()) status = **r;
        return status != -1;
      },
      60s);
  return status;
}

// The pid a script wrote to `path`, once the file holds a whole line.
pid_t PidIn(const std::string& path) {
  std::string text;
  testing::PollUntil([&] { return (text = testing::ReadFileText(path)).ends_with("\n"); }, 30s);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// What a supervised script wrote to its standard output, and its wait status (-1 when it
// could not be started).
struct Outcome {
  std::string out;
  int status = -1;
};

Outcome RunScript(const std::string& script) {
  Outcome o;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return o;
  auto p = Shell(script, fds[1]);
  ::close(fds[1]);
  char buf[256];
  for (ssize_t n; p && (n = ::read(fds[0], buf, sizeof buf)) > 0;) o.out.append(buf, n);
  ::close(fds[0]);
  if (!p) return o;
  o.status = WaitFor(*p);
  EXPECT_EQ(p->Kill(), o.status);  // an ended program only gives its status again
  return o;
}

TEST(SupervisedProcess, RunsTheProgramWithItsEnvironmentOutputAndStatus) {
  Outcome o = RunScript("echo \"$GREETING\"; exit 3");
  ASSERT_TRUE(WIFEXITED(o.status)) << o.status;
  EXPECT_EQ(WEXITSTATUS(o.status), 3);
  EXPECT_EQ(o.out, "hello\n");
}

TEST(SupervisedProcess, AProgramThatCannotBeExecutedIsAnError) {
  testing::ScratchDir dir;
  const std::string plain = dir.Write("not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program, error;
  };
  for (const Case& c : {Case{"no-such-program-here", "No such file or directory"},
                        Case{plain, "Permission denied"}}) {
    SupervisedCommand command;
    command.program = c.program;
    command.args = {c.program};
    command.env = {"PATH=" + dir.path()};
    auto p = SupervisedProcess::Start(command);
    ASSERT_FALSE(p) << c.program;
    EXPECT_EQ(p.error().text(), c.error);
  }
}

TEST(SupervisedProcess, OnlyTheStandardDescriptorsReachTheProgram) {
  // A descriptor of this process without close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  Outcome o = RunScript("ls /proc/$$/fd");
  ::close(leaked);
  EXPECT_EQ(o.status, 0);
  std::istringstream lines(o.out);
  std::vector<int> open;
  for (std::string line; std::getline(lines, line);) open.push_back(std::stoi(line));
  EXPECT_EQ(open, std::vector<int>({0, 1, 2})) << o.out;
}

TEST(SupervisedProcess, KillEndsEverythingTheProgramStarted) {
  testing::ScratchDir dir;
  auto p = Shell("sleep 1000 & echo $! > " + dir.Join("child") + "; wait");
  ASSERT_TRUE(p) << p.error().text();
  const pid_t child = PidIn(dir.Join("child"));
  ASSERT_GT(child, 0);
  const int status = p->Kill();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(testing::PollUntil([&] { return Ended(child); }, 30s));
}

TEST(SupervisedProcess, WhatTheProgramLeavesRunningEndsWithIt) {
  testing::ScratchDir dir;
  auto p = Shell("sleep 1000 & echo $! > " + dir.Join("child"));
  ASSERT_TRUE(p) << p.error().text();
  const int status = WaitFor(*p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const pid_t child = PidIn(dir.Join("child"));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::PollUntil([&] { return Ended(child); }, 30s));
}

// The kernel's parent-death signal follows the thread that forked: a program started from
// a thread that has ended since still runs to its own end.
TEST(SupervisedProcess, TheStartingThreadEndingDoesNotEndTheProgram) {
  testing::ScratchDir dir;
  const std::string go = dir.Join("go");
  std::optional<SupervisedProcess> p;
  pid_t tid = 0;
  std::thread starter([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    auto started = Shell("while [ ! -e " + go + " ]; do sleep 0.05; done; exit 7");
    if (started) p.emplace(std::move(*started));
  });
  starter.join();
  ASSERT_TRUE(p.has_value());
  // The thread is gone for good (its exit, and any signal it brings, is over).
  ASSERT_TRUE(testing::PollUntil(
      [&] { return !fs::exists("/proc/self/task/" + std::to_string(tid)); }, 30s));
  std::ofstream(go).put('\n');
  const int status = WaitFor(*p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

}  // namespace
}  // namespace orvalo
