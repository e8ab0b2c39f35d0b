#include "base/fs_util.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace orvalo::fsutil {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(const std::string& op, const std::string& path, int err) {
  return Error::WithPayload(op + " " + path + ": " + ErrnoText(err), SystemError{err});
}

Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first, then this directory.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status st2 = MkdirAll(trimmed.substr(0, slash), mode);
    if (!st2) return st2;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

namespace {

// Walks `path` from its first element down, creating missing directories when `create`;
// each directory is examined with `examine`.
Status WalkPrivateDirs(const std::string& path, unsigned mode, bool create, LinkStat examine) {
  if (path.empty()) return Fail(Error("mkdir: empty path"));
  std::string cur = path[0] == '/' ? "" : ".";
  bool shared = false;  // an ancestor may be written by others
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    cur += "/" + part;
    struct stat st {};
    if (examine(cur.c_str(), &st) != 0) {
      int err = errno;
      if (err != ENOENT || !create) return Fail(PathError("lstat", cur, err));
      // mkdir never follows a link planted at the name; a directory someone else made in
      // the meantime is examined below like any other.
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(PathError("mkdir", cur, errno));
      }
      if (examine(cur.c_str(), &st) != 0) return Fail(PathError("lstat", cur, errno));
    }
    if (shared) {
      if (S_ISLNK(st.st_mode)) {
        return Fail(Error(cur + ": is a symbolic link in a directory others may write"));
      }
      if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", cur, ENOTDIR));
      if (st.st_uid != ::geteuid()) {
        return Fail(Error(fmt::format("{}: owned by another user (uid {})", cur, st.st_uid)));
      }
      // A sticky directory of ours is itself a shared place like /tmp: others may add
      // names but not touch ours, and what lies below is checked the same way.
      if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return Fail(Error(
            fmt::format("{}: others may write to it (mode {:04o})", cur, st.st_mode & 07777)));
      }
    } else if (S_ISLNK(st.st_mode)) {
      // Outside shared places a link is followed as everywhere else.
      if (::stat(cur.c_str(), &st) != 0) return Fail(PathError("stat", cur, errno));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", cur, ENOTDIR));
    if ((st.st_mode & S_IWOTH) != 0) shared = true;
  }
  return Ok();
}

}  // namespace

Status MkdirAllPrivate(const std::string& path, unsigned mode, LinkStat examine) {
  return WalkPrivateDirs(path, mode, true, examine);
}

Status CheckPrivateDirs(const std::string& path, LinkStat examine) {
  return WalkPrivateDirs(path, 0, false, examine);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  return CleanPath(dir + "/" + name);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

namespace {
std::mutex& TempRootMutex() {
  static std::mutex mu;
  return mu;
}
std::string& TempRootValue() {
  static std::string dir = "/tmp";
  return dir;
}
}  // namespace

std::string TempRoot() {
  std::lock_guard lock(TempRootMutex());
  return TempRootValue();
}

void SetTempRoot(std::string dir) {
  std::lock_guard lock(TempRootMutex());
  TempRootValue() = dir.empty() ? std::string("/tmp") : std::move(dir);
}

Result<std::string> MakePrivateTempDir(const std::string& dir, const std::string& prefix) {
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = JoinPath(dir, prefix + std::to_string(RandomBelow(4294967296LL)));
    // mkdir never reuses an existing directory or follows a link planted at the name.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    int err = errno;
    struct stat st {};
    if (err == ENOENT && ::stat(dir.c_str(), &st) != 0) {
      return Fail(PathError("stat", dir, errno));
    }
    if (err != EEXIST) return Fail(PathError("mkdir", path, err));
  }
  return Fail(PathError("mkdir", JoinPath(dir, prefix + "*"), EEXIST));
}

Result<std::string> MakeCodeTempDir() { return MakePrivateTempDir(TempRoot(), "code-"); }

}  // namespace orvalo::fsutil
