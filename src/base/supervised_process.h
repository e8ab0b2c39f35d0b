// Child programs that do not outlive this process.
//
// A program started here runs in a session (and process group) of its own, under a small
// supervisor process between it and this one:
//
//   this process -- supervisor -- program (session and group leader) -- its children ...
//
// The supervisor asks the kernel for a signal when its parent dies and then kills the
// program's whole group (SIGKILL), so that neither the program nor anything it started
// (remote helpers, ssh) keeps running after this process is killed, even with SIGKILL.
// The program is itself killed (SIGKILL) when its supervisor dies. When the program ends,
// whatever it left running in its group is killed as well.
//
// The kernel's parent-death signal follows the thread that forked, not the process: every
// supervisor is forked by one thread that lives as long as this process, so that a request
// thread ending does not end the programs it started. Between fork and exec only
// async-signal-safe calls are made (nothing allocates).
//
// Thread-safety: Start may be called from any thread; one SupervisedProcess belongs to one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace orvalo {

struct SupervisedCommand {
  // A name without '/' is looked up in the PATH of `env` (like execvp; "/bin:/usr/bin" when
  // `env` has none), anything else is run as named.
  std::string program;
  std::vector<std::string> args;  // argv, argv[0] included
  std::vector<std::string> env;   // the whole environment, "NAME=value" each
  // Descriptors that become the program's standard output and error; -1 gives /dev/null.
  // Standard input is always /dev/null. No other descriptor of this process reaches it.
  int stdoutFd = -1;
  int stderrFd = -1;
};

class SupervisedProcess {
 public:
  // Starts `command` and returns once the program runs. Failure: why it could not be
  // started, the system's text alone for a program that could not be executed ("No such
  // file or directory", "Permission denied").
  [[nodiscard]] static Result<SupervisedProcess> Start(const SupervisedCommand& command);

  SupervisedProcess(SupervisedProcess&& other) noexcept;
  SupervisedProcess& operator=(SupervisedProcess&& other) noexcept;
  SupervisedProcess(const SupervisedProcess&) = delete;
  SupervisedProcess& operator=(const SupervisedProcess&) = delete;
  // Kills and reaps a program that is still running.
  ~SupervisedProcess();

  // The program's wait status (as waitpid gives it) once it and its supervisor have ended,
  // nothing while it runs; it does not block. An error when waiting itself failed.
  [[nodiscard]] Result<std::optional<int>> Poll();

  // Kills the program's whole group and waits for the program; its wait status. After the
  // program has ended (Poll gave a status) it only returns that status.
  int Kill();

 private:
  SupervisedProcess(pid_t supervisor, UniqueFd report)
      : supervisor_(supervisor), report_(std::move(report)) {}
  // Reaps the ended supervisor (wait status `status`) and reads the program's status.
  int Finish(int supervisorStatus);

  pid_t supervisor_ = -1;
  UniqueFd report_;  // the supervisor's reports: the program started, its wait status
  std::optional<int> status_;
};

}  // namespace orvalo
