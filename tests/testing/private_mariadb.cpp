#include "testing/private_mariadb.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "cmd/run_binary.h"
#include "testing/file_text.h"
#include "testing/loopback_port.h"
#include "testing/poll.h"

namespace orvalo::testing {

namespace {

namespace fs = std::filesystem;

std::string Script(const std::string& name) {
  return std::string(ORVALO_SOURCE_DIR) + "/scripts/" + name;
}

// Whether `pid` has ended: reaped here, or (when it is not a child of this process after
// all) gone or a zombie.
bool Ended(pid_t pid) {
  int ws = 0;
  const pid_t got = ::waitpid(pid, &ws, WNOHANG);
  if (got == pid) return true;
  if (got < 0 && errno == ECHILD) {
    const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  }
  return false;
}

}  // namespace

PrivateMariaDB::PrivateMariaDB() {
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

PrivateMariaDB::~PrivateMariaDB() {
  (void)Kill(std::chrono::seconds(10));
  if (!dir_.empty()) {
    // The server was reaped above: with no pid file left the script only removes the data.
    std::error_code ec;
    fs::remove(fs::path(dir_) / "server.pid", ec);
    (void)RunProcess("/bin/bash", {Script("stop-mariadb.sh"), dir_}, {}, std::chrono::seconds(60));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

std::string PrivateMariaDB::ErrorLog() const {
  return dir_.empty() ? std::string() : ReadFileText(fs::path(dir_) / "err.log");
}

bool PrivateMariaDB::Kill(std::chrono::milliseconds limit) { return End(SIGKILL, limit); }

bool PrivateMariaDB::Stop(std::chrono::milliseconds limit) {
  return End(SIGTERM, limit) || Kill(std::chrono::seconds(10));
}

bool PrivateMariaDB::Pause() { return Send(SIGSTOP); }
bool PrivateMariaDB::Resume() { return Send(SIGCONT); }

bool PrivateMariaDB::Restart() {
  ProcessResult r =
      RunProcess("/bin/bash", {Script("restart-mariadb.sh"), dir_, std::to_string(port_)}, {},
                 std::chrono::seconds(120));
  log_ += r.out + r.err;
  return r.exit_status == 0;
}

bool PrivateMariaDB::End(int signo, std::chrono::milliseconds limit) {
  const pid_t pid = ServerPid();
  if (pid <= 0) return true;
  ::kill(pid, signo);
  // A stopped server does not see SIGTERM until it runs again.
  if (signo != SIGKILL) ::kill(pid, SIGCONT);
  if (!PollUntil([&] { return Ended(pid); }, limit, std::chrono::milliseconds(50))) return false;
  // The ended server's pid may be given to another process: no later call may signal it.
  std::error_code ec;
  fs::remove(fs::path(dir_) / "server.pid", ec);
  return true;
}

bool PrivateMariaDB::Send(int signo) {
  const pid_t pid = ServerPid();
  return pid > 0 && ::kill(pid, signo) == 0;
}

pid_t PrivateMariaDB::ServerPid() const {
  if (dir_.empty()) return -1;
  const std::string text = ReadFileText(fs::path(dir_) / "server.pid");
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

}  // namespace orvalo::testing
