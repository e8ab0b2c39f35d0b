#include "service/preparation/git_clone.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/fs_util.h"
#include "base/mask.h"
#include "base/shell_word.h"
#include "base/supervised_process.h"
#include "base/unique_fd.h"
#include "service/preparation/server_scratch.h"

extern char** environ;

namespace orvalo {
namespace {

// Transports git may use for the clone, also for redirects it follows.
constexpr const char* kAllowedProtocols = "http:https:ssh:git:file";
// How much of git's error output is kept (its last bytes, where the fatal line is).
constexpr size_t kMaxErrorOutput = 64 * 1024;
// How much standard output a git command may write when it is collected.
constexpr size_t kMaxOutput = 64 * 1024 * 1024;
// An HTTP transfer slower than this many bytes per second for kLowSpeedTime fails.
constexpr int kLowSpeedLimit = 1000;
constexpr Duration kLowSpeedTime = std::chrono::seconds(30);
// How often a running git is checked for cancellation.
constexpr auto kCancelCheck = std::chrono::milliseconds(50);

// Closes a file descriptor on scope exit.
using Fd = UniqueFd;

std::string Trim(std::string s) {
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  size_t e = s.size();
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The user-info of a "scheme://user-info@host/..." address, or empty text.
std::string UserInfo(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  size_t at = authority.rfind('@');
  return at == std::string::npos ? "" : authority.substr(0, at);
}

// git may echo the address in its messages; credentials inside it must not travel on.
std::string HideCredentials(std::string text, const std::string& url) {
  std::string raw = UserInfo(url);
  if (raw.empty()) return text;
  std::string masked = UserInfo(MaskURLCredentials(url));
  if (masked == raw) return text;
  const std::string from = raw + "@";
  const std::string to = masked + "@";
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// Variables git is given in place of this process's own: "NAME=value" each, and names
// to leave out.
struct GitEnvironment {
  std::vector<std::string> set;
  std::vector<std::string> unset;
};

bool Named(std::string_view kv, const std::string& name) {
  return kv.size() > name.size() && kv.starts_with(name) && kv[name.size()] == '=';
}

std::vector<std::string> ChildEnvironment(Duration timeout, const GitEnvironment& change) {
  std::vector<std::string> env;
  bool lowSpeedLimit = false;
  bool lowSpeedTime = false;
  const auto replaced = [&](std::string_view kv) {
    for (const std::string& name : change.unset) {
      if (Named(kv, name)) return true;
    }
    for (const std::string& item : change.set) {
      if (Named(kv, item.substr(0, item.find('=')))) return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("GIT_TERMINAL_PROMPT=") || kv.starts_with("GIT_ALLOW_PROTOCOL=") ||
        replaced(kv)) {
      continue;
    }
    lowSpeedLimit = lowSpeedLimit || kv.starts_with("GIT_HTTP_LOW_SPEED_LIMIT=");
    lowSpeedTime = lowSpeedTime || kv.starts_with("GIT_HTTP_LOW_SPEED_TIME=");
    env.emplace_back(kv);
  }
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  env.emplace_back(std::string("GIT_ALLOW_PROTOCOL=") + kAllowedProtocols);
  // A stalled HTTP transfer fails early instead of running into the whole time-out; an
  // operator's own setting wins.
  if (!lowSpeedLimit) env.push_back(fmt::format("GIT_HTTP_LOW_SPEED_LIMIT={}", kLowSpeedLimit));
  if (!lowSpeedTime) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::min(timeout, kLowSpeedTime));
    env.push_back(fmt::format("GIT_HTTP_LOW_SPEED_TIME={}", std::max<int64_t>(1, seconds.count())));
  }
  env.insert(env.end(), change.set.begin(), change.set.end());
  return env;
}

// Why a running git must be stopped now, or empty text.
std::string StopReason(const ContextPtr& ctx, Clock& clock, Clock::TimePoint deadline,
                       Duration timeout) {
  if (ctx && ctx->Done()) return ctx->Err().text();
  if (clock.Now() >= deadline) {
    return fmt::format("git did not finish within {} ({})", FormatDuration(timeout),
                       kGitTimeoutSetting.name);
  }
  return "";
}

// Runs git with `args`; its error output on failure. With `out`, git's standard output is
// collected there (up to `kMaxOutput` bytes; more is an error). git runs supervised, in a
// session (and process group) of its own, which is killed whole when `ctx` ends or
// `timeout` passes.
Status RunGit(const ContextPtr& ctx, Duration timeout, std::vector<std::string> args,
              const std::string& url, std::string* out = nullptr,
              const GitEnvironment& change = {}) {
  Clock& clock = GitClock();
  const auto deadline = clock.Now() + timeout;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(std::string("cannot run git: pipe: ") + std::strerror(errno));
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  Fd out_read, out_write;
  if (out != nullptr) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return Fail(std::string("cannot run git: pipe: ") + std::strerror(errno));
    }
    out_read = Fd(fds[0]);
    out_write = Fd(fds[1]);
  }

  // Standard input is /dev/null; signal handling starts from the defaults whatever this
  // process changed.
  SupervisedCommand command;
  command.program = "git";
  command.args = std::move(args);
  command.env = ChildEnvironment(timeout, change);
  command.stdoutFd = out != nullptr ? out_write.get() : -1;
  command.stderrFd = write_end.get();
  auto git = SupervisedProcess::Start(command);
  write_end.Reset();  // the child holds its own copy; EOF comes when it ends
  out_write.Reset();
  if (!git) return Fail("cannot run git: " + git.error().text());

  std::string output;
  std::string stopped;  // why git was killed, if it was
  bool too_much = false;
  pollfd pfds[2] = {{read_end.get(), POLLIN, 0}, {out_read.get(), POLLIN, 0}};
  int open_fds = out != nullptr ? 2 : 1;
  char buf[4096];
  int status = 0;
  for (;;) {
    stopped = StopReason(ctx, clock, deadline, timeout);
    if (!stopped.empty()) break;
    if (open_fds > 0) {
      int ready = ::poll(pfds, out != nullptr ? 2 : 1, static_cast<int>(kCancelCheck.count()));
      if (ready < 0 && errno != EINTR) open_fds = 0;
      if (ready <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
        ssize_t n = read(pfds[i].fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          pfds[i].fd = -1;
          open_fds--;
          continue;
        }
        if (i == 0) {
          output.append(buf, static_cast<size_t>(n));
          if (output.size() > 2 * kMaxErrorOutput) output.erase(0, output.size() - kMaxErrorOutput);
        } else if (out->size() + static_cast<size_t>(n) > kMaxOutput) {
          too_much = true;  // keep reading so git is not blocked on a full pipe
        } else {
          out->append(buf, static_cast<size_t>(n));
        }
      }
      continue;
    }
    // Its output is closed: git is ending.
    auto ended = git->Poll();
    if (!ended) return Fail("waiting for git: " + ended.error().text());
    if (ended->has_value()) {
      status = **ended;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!stopped.empty()) {
    // The whole group: git, its transport helpers and ssh.
    (void)git->Kill();
    return Fail(std::move(stopped));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (too_much) return Fail("git wrote more than " + std::to_string(kMaxOutput) + " bytes");
    return Ok();
  }

  std::string text = Trim(HideCredentials(std::move(output), url));
  if (text.empty()) {
    text = WIFSIGNALED(status) ? "git was killed by signal " + std::to_string(WTERMSIG(status))
                               : "git exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return Fail(std::move(text));
}

}  // namespace

std::string CheckRepositoryAddress(const std::string& url) {
  // "<helper>::<address>" hands the address to a remote helper ("ext::" runs a command).
  size_t p = 0;
  while (p < url.size() && std::isalnum(static_cast<unsigned char>(url[p]))) ++p;
  if (p < url.size() && url.compare(p, 2, "::") == 0) {
    return "repository address uses the unsupported transport \"" + url.substr(0, p) + "\"";
  }
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string::npos) {
    std::string scheme = url.substr(0, scheme_end);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr const char* kSchemes[] = {"https", "http",    "ssh",    "git",
                                               "file",  "git+ssh", "ssh+git"};
    for (const char* allowed : kSchemes) {
      if (scheme == allowed) return "";
    }
    return "repository address uses the unsupported transport \"" + url.substr(0, scheme_end) +
           "\"";
  }
  return "";  // a local path or an scp-like "user@host:path" address (ssh)
}

namespace {
std::atomic<int64_t> gitTimeoutMillis{
    std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultGitTimeout).count()};
}  // namespace

Duration GitTimeout() { return std::chrono::milliseconds(gitTimeoutMillis.load()); }

namespace {
std::atomic<Clock*> gitClock{nullptr};
}  // namespace

Clock& GitClock() {
  Clock* clock = gitClock.load();
  return clock != nullptr ? *clock : RealClock();
}

void SetGitClock(Clock* clock) { gitClock.store(clock); }

void SetGitTimeout(Duration timeout) {
  gitTimeoutMillis.store(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
}

namespace {

namespace fs = std::filesystem;

// What the target was before the clone, so that a failed clone can leave it that way.
enum class Target { kAbsent, kEmpty, kOther };

Target InspectTarget(const std::string& dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return Target::kAbsent;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return Target::kOther;
  return fs::is_empty(dir, ec) && !ec ? Target::kEmpty : Target::kOther;
}

void Restore(const std::string& dir, Target before) {
  std::error_code ec;
  if (before == Target::kAbsent) {
    fs::remove_all(dir, ec);
  } else if (before == Target::kEmpty) {
    for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  }
}

// The clone itself; `change` adjusts git's environment.
Status Clone(const ContextPtr& ctx, const std::string& url, const std::string& targetDir,
             const std::string& branch, const GitEnvironment& change) {
  if (std::string why = CheckRepositoryAddress(url); !why.empty()) {
    return Fail(Wrap("克隆失败", Error(HideCredentials(why, url))));
  }
  const Duration timeout = GitTimeout();
  if (ctx && ctx->Done()) return Fail(Wrap("克隆失败", ctx->Err()));
  std::vector<std::string> args = {"git", "clone", "--quiet", "--no-progress"};
  if (!branch.empty()) args.push_back("--branch=" + branch);
  args.push_back("--");
  args.push_back(url);
  args.push_back(targetDir);
  const Target before = InspectTarget(targetDir);
  Status s = RunGit(ctx, timeout, std::move(args), url, nullptr, change);
  if (!s) {
    if (before != Target::kOther) Restore(targetDir, before);
    return Fail(Wrap("克隆失败", s.error()));
  }
  // git records the address in the clone's configuration, and clone directories stay on
  // disk: keep the address there without its credentials.
  // An ssh user name such as "git@" is no secret and is kept.
  if (std::string userinfo = UserInfo(url); !userinfo.empty() && MaskURLCredentials(url) != url) {
    std::string bare = url;
    bare.erase(url.find("://") + 3, userinfo.size() + 1);
    Status reset = RunGit(Context::Background(), timeout,
                          {"git", "-C", targetDir, "remote", "set-url", "origin", bare}, url);
    if (!reset) return Fail(Wrap("克隆失败", reset.error()));
  }
  return Ok();
}

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Removes a file when the scope ends.
class FileRemover {
 public:
  explicit FileRemover(std::string path) : path_(std::move(path)) {}
  ~FileRemover() { ::unlink(path_.c_str()); }
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;

 private:
  std::string path_;
};

// The known-hosts file of a caller's clone: the configured one, else the one this user's
// servers keep in a private directory of the state directory (in a shared /tmp another
// user could otherwise plant host keys there).
Result<std::string> KnownHostsFile(const CallerSsh& ssh) {
  if (!ssh.knownHostsFile.empty()) return ssh.knownHostsFile;
  const std::string dir = fsutil::JoinPath(ssh.stateDir, fmt::format("orvalo-ssh-{}", ::geteuid()));
  if (Status st = fsutil::MkdirAllPrivate(dir, 0700); !st) return Fail(st.error());
  return fsutil::JoinPath(dir, "known_hosts");
}

}  // namespace

Status CloneRepository(const std::string& url, const std::string& targetDir,
                       const std::string& branch) {
  return CloneRepository(Context::Background(), url, targetDir, branch);
}

Status CloneRepository(const ContextPtr& ctx, const std::string& url, const std::string& targetDir,
                       const std::string& branch) {
  return Clone(ctx, url, targetDir, branch, {});
}

Status CloneForCaller(const ContextPtr& ctx, const std::string& url, const std::string& targetDir,
                      const std::string& branch, const std::string& sshKey, const CallerSsh& ssh) {
  if (!IsSshAddress(url)) return Clone(ctx, url, targetDir, branch, {});
  if (IsBlank(sshKey)) {
    return Fail(Wrap("克隆失败",
                     Error("an ssh repository address needs the caller's private key (ssh_key)")));
  }
  // The paths go into a command line that both the shell and ssh take apart; the names
  // made below the state directory are plain.
  std::string why = CheckSshPath(ssh.stateDir);
  if (why.empty() && !ssh.knownHostsFile.empty()) why = CheckSshPath(ssh.knownHostsFile);
  if (!why.empty()) return Fail(Wrap("克隆失败", Error(why)));
  auto knownHosts = KnownHostsFile(ssh);
  if (!knownHosts) return Fail(Wrap("克隆失败", knownHosts.error()));
  // ssh refuses a key file whose last line has no line end.
  std::string key = sshKey;
  if (key.back() != '\n') key.push_back('\n');
  auto keyFile = WriteServerFile(ssh.stateDir, "key", key);
  if (!keyFile) return Fail(Wrap("克隆失败", keyFile.error()));
  FileRemover removeKey(*keyFile);
  GitEnvironment change;
  // git runs this through the shell and adds the host and the remote command.
  change.set.push_back(fmt::format(
      "GIT_SSH_COMMAND=ssh -i {} -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes "
      "-F /dev/null -o UserKnownHostsFile={} -o StrictHostKeyChecking={}",
      SingleQuoted(*keyFile), SingleQuoted(*knownHosts),
      ssh.knownHostsFile.empty() ? "accept-new" : "yes"));
  // Options in OpenSSH's form, whatever variant the settings of this machine name.
  change.set.push_back("GIT_SSH_VARIANT=ssh");
  change.unset.push_back("GIT_SSH");
  return Clone(ctx, url, targetDir, branch, change);
}

bool IsSshAddress(std::string_view url) {
  size_t p = 0;
  while (p < url.size() && (std::isalnum(static_cast<unsigned char>(url[p])) ||
                            (p > 0 && (url[p] == '+' || url[p] == '-' || url[p] == '.')))) {
    ++p;
  }
  if (p > 0 && url.substr(p, 2) == "::") return false;  // a remote helper's address
  if (p > 0 && url.substr(p, 3) == "://") {
    std::string scheme(url.substr(0, p));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git";
  }
  // git's own rule for "[user@]host:path": a colon before any slash.
  const size_t colon = url.find(':');
  const size_t slash = url.find('/');
  return colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
}

std::string CheckSshPath(std::string_view path) {
  constexpr std::string_view kPlain = "/._-+,=@:~";
  const auto refused = [&](const std::string& why) {
    return fmt::format(
        "ssh cannot be given the path \"{}\": {}; only letters, digits and \"{}\" are passed "
        "to it",
        path, why, kPlain);
  };
  if (path.empty() || path.front() != '/') return refused("it is not an absolute path");
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c >= 0x80 || kPlain.find(ch) != std::string_view::npos) continue;
    return refused(c < 0x20 || c == 0x7f ? "it holds a control character"
                                         : fmt::format("it holds '{}'", ch));
  }
  return "";
}

Result<std::string> RunGitOutput(const std::vector<std::string>& args, const std::string& url) {
  if (std::string why = CheckRepositoryAddress(url); !why.empty()) {
    return Fail(HideCredentials(why, url));
  }
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  Status st = RunGit(Context::Background(), GitTimeout(), std::move(argv), url, &out);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace orvalo
