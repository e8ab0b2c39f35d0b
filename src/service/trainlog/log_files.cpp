#include "service/trainlog/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs_util.h"

namespace orvalo {
namespace {

class PosixFiles : public LogFiles {
 public:
  Status MkdirAll(const std::string& dir, unsigned mode) override {
    return fsutil::MkdirAll(dir, mode);
  }

  Result<int> Create(const std::string& path, unsigned mode) override {
    // Whatever stands at the name (a copy left by an earlier run, or a link planted there)
    // is removed, never opened: the file is then created exclusively, so nothing is written
    // through a link. A directory stays and is reported.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Fail(fsutil::PathError("open", path, EISDIR));
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Fail(fsutil::PathError("remove", path, errno));
      }
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
    return fd;
  }

  Status Write(int fd, const std::string& path, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(fsutil::PathError("write", path, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  Status Sync(int fd, const std::string& path) override {
    if (::fsync(fd) != 0) return Fail(fsutil::PathError("sync", path, errno));
    return Ok();
  }

  Status Close(int fd, const std::string& path) override {
    if (::close(fd) != 0) return Fail(fsutil::PathError("close", path, errno));
    return Ok();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int err = errno;
      return Fail(Error("rename " + from + " " + to + ": " + fsutil::ErrnoText(err)));
    }
    return Ok();
  }

  void Remove(const std::string& path) override { ::unlink(path.c_str()); }
};

}  // namespace

std::shared_ptr<LogFiles> PosixLogFiles() {
  static auto files = std::make_shared<PosixFiles>();
  return files;
}

}  // namespace orvalo
