// The body sink of a download: streams the reply into a file of the target directory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fs_util.h"
#include "base/unique_fd.h"
#include "client/curl_exchange.h"
#include "client/http_paths.h"

namespace orvalo::http {

// Streams a download into a file created on the first byte (or at the end for an empty
// body), named after the reply's Content-Disposition.
class FileSink : public BodySink {
 public:
  FileSink(std::string dir, const Transfer& t) : dir_(std::move(dir)), transfer_(t) {}

  bool Write(const char* data, size_t n) override {
    if (!fd_.valid() && !Open()) return false;
    while (n > 0) {
      ssize_t w = ::write(fd_.get(), data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        writeError_ = fsutil::PathError("write", path_, errno);
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  bool Open() {
    // A failure shows when the file is created; for a directory that could not be made
    // the open only says "no such file or directory", so the directory's own cause (for
    // instance a read-only file system) is reported instead.
    Status made = fsutil::MkdirAll(dir_, 0755);
    std::string disposition;
    if (auto it = transfer_.headers.find("content-disposition"); it != transfer_.headers.end()) {
      disposition = it->second;
    }
    std::string base = DownloadFileName(disposition);
    path_ = fsutil::JoinPath(dir_, base);
    if (base.find('\0') != std::string::npos) {
      createError_ = fsutil::PathError("open", path_, EINVAL);
      return false;
    }
    // The body goes to "<name>.part" and gets its name only once complete, so a process
    // killed mid-transfer never leaves a short file that looks like the whole archive.
    partPath_ = path_ + ".part";
    int fd = ::open(partPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT && !made) {
        createError_ = made.error();
      } else {
        createError_ = fsutil::PathError("open", path_, err);  // named as the caller knows it
      }
      return false;
    }
    fd_ = UniqueFd(fd);
    return true;
  }

  // Closes the file and gives it its name; an error when the data may not have reached it.
  Status Close() {
    int err = fd_.Close();
    if (err != 0) return Fail(fsutil::PathError("close", path_, err));
    if (::rename(partPath_.c_str(), path_.c_str()) != 0) {
      return Fail(fsutil::PathError("rename", partPath_, errno));
    }
    return Ok();
  }

  void Discard() {
    fd_.Reset();
    if (!partPath_.empty() && !createError_) ::unlink(partPath_.c_str());
  }

  bool opened() const { return fd_.valid(); }
  const std::string& path() const { return path_; }
  const std::optional<Error>& createError() const { return createError_; }
  const std::optional<Error>& writeError() const { return writeError_; }

 private:
  std::string dir_;
  const Transfer& transfer_;
  std::string path_;
  std::string partPath_;
  UniqueFd fd_;
  std::optional<Error> createError_;
  std::optional<Error> writeError_;
};

}  // namespace orvalo::http
