#include "base/supervised_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace orvalo {
namespace {

// What a supervisor reports, two ints each: the program started (0) or could not be
// executed (its errno), then the program's wait status.
enum ReportKind : int { kStarted = 1, kEnded = 2 };

// Everything the supervisor and the program need, prepared before the fork: after it,
// nothing is allocated.
struct Plan {
  std::vector<std::string> storage;
  std::vector<char*> candidates;  // paths to execute, in order; null-terminated
  std::vector<char*> argv;        // null-terminated
  std::vector<char*> envp;        // null-terminated
  int stdoutFd = -1;
  int stderrFd = -1;
  int report = -1;  // the write end of the report pipe
  pid_t parent = -1;
  long maxFd = 0;  // descriptors to close when the system cannot close a range at once
};

std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The paths execvp would try for `program` on the PATH of `env`.
std::vector<std::string> Candidates(const std::string& program,
                                    const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::string_view path = "/bin:/usr/bin";
  for (const std::string& kv : env) {
    if (kv.starts_with("PATH=")) path = std::string_view(kv).substr(5);
  }
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t end = std::min(path.find(':', start), path.size());
    std::string dir(path.substr(start, end - start));
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (end == path.size()) break;
    start = end + 1;
  }
  return out;
}

// --- From here to the end of RunSupervisor: the forked side, async-signal-safe only. ---

void Send(int fd, int kind, int value) {
  const int msg[2] = {kind, value};
  ssize_t n;
  do {
    n = ::write(fd, msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
}

[[noreturn]] void CannotStart(int reportFd, int err) {
  Send(reportFd, kStarted, err);
  ::_exit(127);
}

void CloseFrom(int first, long maxFd) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  for (long fd = first; fd < maxFd; fd++) ::close(static_cast<int>(fd));
}

// Runs in the program's process until it executes the program.
[[noreturn]] void ExecProgram(const Plan& p, pid_t supervisor, int errorFd) {
  ::setsid();
  // Killed with its supervisor; gone already if the supervisor is.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != supervisor) ::_exit(127);
  // Ignored signals stay ignored across exec: start from every default, nothing blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; s++) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: a missing candidate leads to the next, a denied one is remembered.
  int err = ENOENT;
  bool denied = false;
  for (char* const* c = p.candidates.data(); *c != nullptr; ++c) {
    ::execve(*c, p.argv.data(), p.envp.data());
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      break;
    }
  }
  if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  ssize_t n;
  do {
    n = ::write(errorFd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// The supervisor: starts the program, then waits for it to end, for its own parent to die
// or for the stop request (SIGTERM, also the parent-death signal), and kills the
// program's whole group in every case.
[[noreturn]] void RunSupervisor(const Plan& p) {
  // Every signal is blocked (the spawner thread's mask): SIGTERM and SIGCHLD are taken
  // below, nothing else ends this process but SIGKILL.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != p.parent) ::_exit(127);
  ::setsid();  // out of reach of the terminal's and the server's group signals
  ::prctl(PR_SET_NAME, "supervisor");  // its name in ps and top, instead of this program's

  // The program's descriptors 0, 1 and 2, the report pipe at 3, nothing else of the
  // server (its sockets would otherwise stay open as long as the program runs). Every
  // source moves above 9 first, so that no dup2 below overwrites one still needed.
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) CannotStart(p.report, errno);
  int fds[4] = {devnull, p.stdoutFd >= 0 ? p.stdoutFd : devnull,
                p.stderrFd >= 0 ? p.stderrFd : devnull, p.report};
  for (int& fd : fds) {
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (fd < 0) CannotStart(p.report, errno);
  }
  if (::dup2(fds[0], 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(fds[2], 2) < 0 ||
      ::dup3(fds[3], 3, O_CLOEXEC) < 0) {
    CannotStart(p.report, errno);
  }
  CloseFrom(4, p.maxFd);
  const int report = 3;

  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) CannotStart(report, errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);  // an ignored SIGCHLD would reap the program unseen
  const pid_t self = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) CannotStart(report, errno);
  if (program == 0) {
    ::close(errorPipe[0]);
    ExecProgram(p, self, errorPipe[1]);
  }
  ::close(errorPipe[1]);
  int execError = 0;
  ssize_t n;
  do {
    n = ::read(errorPipe[0], &execError, sizeof execError);
  } while (n < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (n > 0) {
    int ignored;
    while (::waitpid(program, &ignored, 0) < 0 && errno == EINTR) {
    }
    CannotStart(report, execError);
  }
  Send(report, kStarted, 0);

  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  for (;;) {
    const int sig = ::sigwaitinfo(&wanted, nullptr);
    if (sig == SIGTERM) break;
    if (sig != SIGCHLD) continue;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == program) {
      break;
    }
  }
  // The whole group, before the program is reaped: until then its id, which is the
  // group's, cannot be handed to another process. The program itself too, in case it has
  // not made its group yet.
  ::kill(-program, SIGKILL);
  ::kill(program, SIGKILL);
  int status = 0;
  while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  Send(report, kEnded, status);
  ::_exit(0);
}

// --- End of the forked side. ---

// The one thread every supervisor is forked from. It lives as long as the process (the
// object is never destroyed), so a supervisor's parent-death signal comes only when the
// process dies. It blocks every signal, and so does each supervisor it forks.
class Spawner {
 public:
  static Spawner& Instance() {
    static Spawner* const spawner = new Spawner();  // may throw std::system_error
    return *spawner;
  }

  // Forks a supervisor for `plan`; its pid, or -errno.
  pid_t Fork(const Plan& plan) {
    Request request{&plan};
    std::unique_lock lock(mu_);
    queue_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.done; });
    return request.result;
  }

 private:
  struct Request {
    const Plan* plan;
    bool done = false;
    pid_t result = -1;
  };

  Spawner() {
    std::thread([this] { Loop(); }).detach();
  }

  [[noreturn]] void Loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      Request* request = nullptr;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
      }
      const pid_t pid = ::fork();
      if (pid == 0) RunSupervisor(*request->plan);
      const int err = errno;
      {
        std::lock_guard lock(mu_);
        request->result = pid > 0 ? pid : -err;
        request->done = true;
      }
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
};

Error SystemText(int err) { return Error(std::strerror(err)); }

}  // namespace

Result<SupervisedProcess> SupervisedProcess::Start(const SupervisedCommand& command) {
  Plan plan;
  plan.storage = Candidates(command.program, command.env);
  plan.candidates = Pointers(plan.storage);
  std::vector<std::string> args = command.args;
  std::vector<std::string> env = command.env;
  plan.argv = Pointers(args);
  plan.envp = Pointers(env);
  plan.stdoutFd = command.stdoutFd;
  plan.stderrFd = command.stderrFd;
  plan.parent = ::getpid();
  plan.maxFd = ::sysconf(_SC_OPEN_MAX);
  if (plan.maxFd < 0) plan.maxFd = 1024;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemText(errno));
  UniqueFd reportRead(fds[0]);
  UniqueFd reportWrite(fds[1]);
  plan.report = reportWrite.get();

  Spawner* spawner = nullptr;
  try {
    spawner = &Spawner::Instance();
  } catch (const std::system_error& e) {
    return Fail(Error(e.what()));
  }
  const pid_t pid = spawner->Fork(plan);
  reportWrite.Reset();  // the supervisor holds its own copy: EOF once it ends
  if (pid < 0) return Fail(SystemText(-pid));

  SupervisedProcess child(pid, std::move(reportRead));
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(child.report_.get(), msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof msg && msg[0] == kStarted && msg[1] == 0) return child;
  (void)child.Kill();  // reaps the supervisor
  if (n == sizeof msg && msg[0] == kStarted) return Fail(SystemText(msg[1]));
  return Fail(Error("the program's supervisor ended before it started"));
}

SupervisedProcess::SupervisedProcess(SupervisedProcess&& other) noexcept
    : supervisor_(std::exchange(other.supervisor_, -1)),
      report_(std::move(other.report_)),
      status_(other.status_) {}

SupervisedProcess& SupervisedProcess::operator=(SupervisedProcess&& other) noexcept {
  if (this != &other) {
    if (supervisor_ > 0 && !status_) Kill();
    supervisor_ = std::exchange(other.supervisor_, -1);
    report_ = std::move(other.report_);
    status_ = other.status_;
  }
  return *this;
}

SupervisedProcess::~SupervisedProcess() {
  if (supervisor_ > 0 && !status_) Kill();
}

Result<std::optional<int>> SupervisedProcess::Poll() {
  if (status_) return status_;
  int status = 0;
  const pid_t got = ::waitpid(supervisor_, &status, WNOHANG);
  if (got == 0 || (got < 0 && errno == EINTR)) return std::optional<int>();
  if (got < 0) return Fail(SystemText(errno));
  return std::optional<int>(Finish(status));
}

int SupervisedProcess::Kill() {
  if (status_) return *status_;
  ::kill(supervisor_, SIGTERM);
  int status = 0;
  while (::waitpid(supervisor_, &status, 0) < 0 && errno == EINTR) {
  }
  return Finish(status);
}

int SupervisedProcess::Finish(int supervisorStatus) {
  // The last report is the program's status; without one (the supervisor was killed),
  // the supervisor's own status stands for it.
  status_ = supervisorStatus;
  int msg[2];
  for (;;) {
    const ssize_t n = ::read(report_.get(), msg, sizeof msg);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof msg) break;
    if (msg[0] == kEnded) status_ = msg[1];
  }
  report_.Reset();
  return *status_;
}

}  // namespace orvalo
