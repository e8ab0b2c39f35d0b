/*
 * Creates the server's scratch entries under names that record the creating process, and clears
 * away those whose process has ended. MakeServerCodeDir and WriteServerFile build their names with
 * OwnPrefix, and RemoveAbandonedServerScratch reads the pid back with OwnerOf. The sweep must run
 * before this process makes entries of its own, because entries under its own pid count as a dead
 * server's.
 */
#include "service/preparation/server_scratch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/fs_util.h"
#include "base/unique_fd.h"

namespace orvalo {
namespace {

// "orvalo-server-<pid>-": the entries of this process.
std::string OwnPrefix() {
  return std::string(kServerScratchPrefix) + std::to_string(::getpid()) + "-";
}

// The pid an entry's name records, or 0 when the name is not a scratch entry's.
pid_t OwnerOf(std::string_view name) {
  if (!name.starts_with(kServerScratchPrefix)) return 0;
  name.remove_prefix(kServerScratchPrefix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // from_chars stops at the first non-digit: "orvalo-server-412-code-x" gives 412 with `end` at
  // the dash. The test for the end comes before `*end`, as a view need not be terminated. Zero and
  // negative numbers are refused because kill takes them for process groups.
  if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return 0;
  return pid;
}

bool Running(pid_t pid) {
  if (pid == ::getpid()) return false;  // a dead server's entries, under a reused pid
  // Signal 0 delivers nothing and only tests existence; EPERM means the process exists but belongs
  // to another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

Result<std::string> MakeServerCodeDir(const std::string& stateDir) {
  return fsutil::MakePrivateTempDir(stateDir, OwnPrefix() + "code-");
}

Result<std::string> WriteServerFile(const std::string& stateDir, const std::string& kind,
                                    std::string_view content) {
  std::string path = fsutil::JoinPath(stateDir, OwnPrefix() + kind + "-XXXXXX");
  // mkostemp creates the name exclusively (O_EXCL), with mode 0600.
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail(fsutil::PathError("create", path, errno));
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before unlink can overwrite it; a write that returns 0 sets none, so EIO is
      // reported.
      const int err = n < 0 ? errno : EIO;
      ::unlink(path.c_str());
      return Fail(fsutil::PathError("write", path, err));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (int err = fd.Close(); err != 0) {
    ::unlink(path.c_str());
    return Fail(fsutil::PathError("write", path, err));
  }
  return path;
}

void RemoveAbandonedServerScratch(const std::string& stateDir, Reporter& reporter) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::directory_iterator(stateDir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const pid_t owner = OwnerOf(name);
    if (owner == 0) continue;
    // Another user's entries in a shared directory are theirs to remove.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (Running(owner)) continue;
    // Kept apart from `ec`, which ends the loop: one entry that cannot be removed must not stop
    // the sweep.
    std::error_code removed;
    fs::remove_all(it->path(), removed);  // links are removed, never followed
    if (removed) {
      reporter.Linef(ReportLevel::kWarning, "remove temp dir err: {}: {}", it->path().string(),
                     removed.message());
    } else {
      reporter.Linef(ReportLevel::kProgress,
                     "removed {}: left by server process {}, which has ended", it->path().string(),
                     owner);
    }
  }
}

}  // namespace orvalo
