// A MariaDB server of one test alone (scripts/start-mariadb.sh on a port chosen here), that
// can be killed and started again on the same data directory, or paused and resumed.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/e2e_support.h"
#include "storage/test_db.h"
#include "testing/poll.h"

namespace orvalo::testing::e2e {

inline std::string Script(const std::string& name) {
  return std::string(ORVALO_SOURCE_DIR) + "/scripts/" + name;
}

// A MariaDB server of this test alone, on a fixed port, that can be killed and started
// again on the same data directory. The scripts leave mariadbd behind as an orphan; this
// process adopts such orphans (it becomes their "subreaper") while the object lives, so a
// killed server can be waited for and reaped here.
class PrivateMariaDB {
 public:
  PrivateMariaDB() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    port_ = FreeLoopbackPort();
    ProcessResult r =
        RunProcess("/bin/bash", {Script("start-mariadb.sh")},
                   {{"ORVALO_MARIADB_PORT", std::to_string(port_)}}, std::chrono::seconds(120));
    log_ = r.out + r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const std::string dirKey = "ORVALO_MARIADB_DIR=";
      const std::string dsnKey = "export ORVALO_TEST_DSN='";
      if (line.starts_with(dirKey)) dir_ = line.substr(dirKey.size());
      if (line.starts_with(dsnKey) && line.ends_with("'")) {
        dsn_ = line.substr(dsnKey.size(), line.size() - dsnKey.size() - 1);
      }
    }
    if (r.exit_status != 0) dsn_.clear();
  }
  ~PrivateMariaDB() {
    (void)Kill(std::chrono::seconds(10));
    if (!dir_.empty()) {
      // The server was reaped above: with no pid file left the script only removes the data.
      std::error_code ec;
      fs::remove(fs::path(dir_) / "server.pid", ec);
      (void)RunProcess("/bin/bash", {Script("stop-mariadb.sh"), dir_}, {},
                       std::chrono::seconds(60));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  // Empty when the server did not start; log() says why.
  const std::string& dsn() const { return dsn_; }
  const std::string& log() const { return log_; }
  std::string ErrorLog() const { return ReadText(fs::path(dir_) / "err.log"); }

  // SIGKILL to mariadbd, then waits (up to `limit`) until it has ended and is reaped.
  bool Kill(std::chrono::milliseconds limit) {
    pid_t pid = ServerPid();
    if (pid <= 0) return true;
    ::kill(pid, SIGKILL);
    return PollUntil(
        [&] {
          int ws = 0;
          pid_t got = ::waitpid(pid, &ws, WNOHANG);
          if (got == pid) return true;
          if (got < 0 && errno == ECHILD) {
            // Not adopted here after all: ended once the process is gone or a zombie.
            std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
            size_t close = stat.rfind(')');
            return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
          }
          return false;
        },
        limit, std::chrono::milliseconds(50));
  }

  // SIGSTOP / SIGCONT to mariadbd: its sockets stay open, nothing answers.
  bool Pause() { return Send(SIGSTOP); }
  bool Resume() { return Send(SIGCONT); }

  // mariadbd again on the same data directory, socket and port; true once it answers.
  bool Restart() {
    ProcessResult r =
        RunProcess("/bin/bash", {Script("restart-mariadb.sh"), dir_, std::to_string(port_)}, {},
                   std::chrono::seconds(120));
    log_ += r.out + r.err;
    return r.exit_status == 0;
  }

 private:
  bool Send(int signo) {
    pid_t pid = ServerPid();
    return pid > 0 && ::kill(pid, signo) == 0;
  }

  pid_t ServerPid() const {
    if (dir_.empty()) return -1;
    std::string text = ReadText(fs::path(dir_) / "server.pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  int port_ = 0;
  std::string dir_;
  std::string dsn_;
  std::string log_;
};

}  // namespace orvalo::testing::e2e
