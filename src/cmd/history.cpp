#include "cmd/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "base/fs_util.h"
#include "base/unique_fd.h"
#include "cmd/secret_text.h"
#include "runners/task_runner.h"

namespace orvalo {
namespace {

using fsutil::PathError;

bool IsMissing(const Error& e) {
  const auto* sys = e.find<fsutil::SystemError>();
  return sys != nullptr && sys->Errno == ENOENT;
}

// The file at `path`, opened and locked: exclusively (read-write, appending, created with
// mode 0600 when missing) or shared (read-only). A trim replaces the file by renaming a new
// one over it; a process that was waiting for the lock of the replaced file would then hold
// the lock of a file nobody reads any more, so the descriptor is only returned once it is
// the file the path names.
Result<UniqueFd> OpenLocked(const std::string& path, bool exclusive) {
  for (;;) {
    const int flags = O_CLOEXEC | (exclusive ? O_RDWR | O_APPEND | O_CREAT : O_RDONLY);
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd.valid()) return Fail(PathError("open", path, errno));
    while (::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return Fail(PathError("lock", path, errno));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return Fail(PathError("stat", path, errno));
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      // A file made by hand or by an older umask keeps no wider mode than the history's.
      if (exclusive && (held.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
        return Fail(PathError("chmod", path, errno));
      }
      return fd;
    }
  }
}

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string text;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Writes `text` with one write() call: with O_APPEND the line lands whole at the end,
// whatever other processes append.
Status WriteWhole(int fd, const std::string& path, const std::string& text) {
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(PathError("write", path, errno));
  if (static_cast<size_t>(n) != text.size()) return Fail(PathError("write", path, EIO));
  return Ok();
}

// What goes before a line appended to the file open (and locked) as `fd`: nothing when the
// file is empty or ends its last line, else the line end that a writer stopped mid-line
// (killed, or out of disk space) never wrote. The cut-off line stays one damaged line,
// skipped when read, and the new one is whole.
Result<std::string> LineStart(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (st.st_size == 0) return std::string();
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(PathError("read", path, errno));
  return std::string(last == '\n' ? "" : "\n");
}

// The content of the file: one entry per job set in the order of their first lines (the
// order of the submissions), each with the content of its last line.
struct Parsed {
  std::vector<HistoryEntry> entries;
  size_t lines = 0;
  size_t damaged = 0;
};

Parsed Parse(std::string_view text) {
  Parsed p;
  std::unordered_map<std::string, size_t> index;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    p.lines++;
    auto entry = DecodeJson<HistoryEntry>(line);
    if (!entry || entry->ID.empty()) {
      p.damaged++;
      continue;
    }
    auto [it, fresh] = index.emplace(entry->ID, p.entries.size());
    if (fresh) {
      p.entries.push_back(std::move(*entry));
    } else {
      p.entries[it->second] = std::move(*entry);
    }
  }
  return p;
}

std::string Lines(const std::vector<HistoryEntry>& entries, size_t from) {
  std::string text;
  for (size_t i = from; i < entries.size(); i++) text += ToJsonText(entries[i]) + "\n";
  return text;
}

// Rewrites the file with the newest `keep` job sets when it holds more than that or more
// than twice as many lines (status updates). Called with the exclusive lock held on `fd`.
Status TrimIfNeeded(int fd, const std::string& path, size_t keep) {
  auto text = ReadAll(fd, path);
  if (!text) return Fail(text.error());
  Parsed p = Parse(*text);
  if (p.entries.size() <= keep && p.lines <= 2 * keep) return Ok();
  const std::string kept = Lines(p.entries, p.entries.size() > keep ? p.entries.size() - keep : 0);

  std::string temp = fsutil::JoinPath(fsutil::CleanPath(path + "/.."), ".history-XXXXXX");
  UniqueFd out(::mkstemp(temp.data()));  // mode 0600
  if (!out.valid()) return Fail(PathError("create", temp, errno));
  Status written = WriteWhole(out.get(), temp, kept);
  if (written && ::fsync(out.get()) != 0) written = Fail(PathError("sync", temp, errno));
  if (int err = out.Close(); written && err != 0) written = Fail(PathError("close", temp, err));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = Fail(PathError("rename", temp, errno));
  }
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

std::string HistoryFilePath(const EnvironmentLookup& env) {
  const char* state = env("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    return fsutil::JoinPath(state, "orvalo/history.jsonl");
  }
  const char* home = env("HOME");
  if (home != nullptr && home[0] != '\0') {
    return fsutil::JoinPath(home, ".local/state/orvalo/history.jsonl");
  }
  return "";
}

Status History::Add(const HistoryEntry& entry) const {
  if (Status st = fsutil::MkdirAll(fsutil::CleanPath(path_ + "/.."), 0700); !st) return st;
  auto fd = OpenLocked(path_, /*exclusive=*/true);
  if (!fd) return Fail(fd.error());
  auto start = LineStart(fd->get(), path_);
  if (!start) return Fail(start.error());
  if (Status st = WriteWhole(fd->get(), path_, *start + ToJsonText(entry) + "\n"); !st) return st;
  return TrimIfNeeded(fd->get(), path_, keep_);
}

Status History::SetStatus(const std::string& id, const std::string& status) const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    return errno == ENOENT ? Ok() : Status(Fail(PathError("stat", path_, errno)));
  }
  auto fd = OpenLocked(path_, /*exclusive=*/true);
  if (!fd) return Fail(fd.error());
  auto text = ReadAll(fd->get(), path_);
  if (!text) return Fail(text.error());
  Parsed p = Parse(*text);
  for (HistoryEntry& e : p.entries) {
    if (e.ID != id) continue;
    if (e.Status == status) return Ok();
    e.Status = status;
    // A cut-off last line is ended first, as in Add.
    const std::string start = !text->empty() && text->back() != '\n' ? "\n" : "";
    if (Status written = WriteWhole(fd->get(), path_, start + ToJsonText(e) + "\n"); !written) {
      return written;
    }
    return TrimIfNeeded(fd->get(), path_, keep_);
  }
  return Ok();
}

Result<HistoryRead> History::Read() const {
  auto fd = OpenLocked(path_, /*exclusive=*/false);
  if (!fd) {
    if (IsMissing(fd.error())) return HistoryRead{};
    return Fail(fd.error());
  }
  auto text = ReadAll(fd->get(), path_);
  if (!text) return Fail(text.error());
  Parsed p = Parse(*text);
  HistoryRead read;
  read.damaged = p.damaged;
  read.entries.assign(std::make_move_iterator(p.entries.rbegin()),
                      std::make_move_iterator(p.entries.rend()));
  return read;
}

std::string DamagedHistoryWarning(const std::string& path, size_t damaged) {
  return "warning: history " + path + ": skipped " + std::to_string(damaged) + " damaged " +
         (damaged == 1 ? "line" : "lines");
}

std::string SettingsServer(const CommandEnvironment& env) {
  return env.nacosHost + ":" + std::to_string(env.nacosPort);
}

HistoryEntry SubmissionEntry(const CommandEnvironment& env, const RunConfig& cfg,
                             const std::string& id) {
  HistoryEntry e;
  e.ID = id;
  e.Time = DateTimeNow().text;
  e.Server = SettingsServer(env);
  e.Cluster = cfg.Resource.ClusterID;
  e.Image = cfg.Image;
  e.StartFile = cfg.Command;
  e.Repository = MaskSecretsInText(cfg.CodeConfig_.GitUrl);
  std::error_code ec;
  std::filesystem::path output = std::filesystem::absolute(cfg.TaskOutput, ec);
  e.Output = ec || cfg.TaskOutput.empty() ? cfg.TaskOutput : output.lexically_normal().string();
  return e;
}

namespace {

void WarnNotUpdated(Reporter& reporter, const Error& error) {
  reporter.LoggerLine(ReportLevel::kWarning,
                      "warning: the job set history was not updated: " + error.text());
}

}  // namespace

void RecordSubmission(const CommandEnvironment& env, const HistoryEntry& entry,
                      Reporter& reporter) {
  if (env.historyFile.empty()) return;
  if (Status st = History(env.historyFile).Add(entry); !st) WarnNotUpdated(reporter, st.error());
}

void RecordFinalStatus(const CommandEnvironment& env, const std::string& id,
                       const std::string& status, Reporter& reporter) {
  if (env.historyFile.empty() || !IsCompleted(status)) return;
  if (Status st = History(env.historyFile).SetStatus(id, status); !st) {
    WarnNotUpdated(reporter, st.error());
  }
}

}  // namespace orvalo
