#include "cmd/output_check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs_util.h"

namespace orvalo {

Status CheckOutputWritable(const std::string& dir) {
  return CheckDirectoryWritable(dir, "output directory");
}

Status CheckDirectoryWritable(const std::string& dir, const std::string& what) {
  const std::string prefix = what + " " + dir + " cannot be written";
  if (dir.empty()) return Fail(Error(what + " is empty"));
  if (Status st = fsutil::MkdirAll(dir, 0755); !st) return Fail(Wrap(prefix, st.error()));
  // A probe file proves what the download needs: creating a file in the directory. The
  // directory's mode bits alone do not tell (read-only mounts, ACLs, another owner).
  std::string probe = fsutil::JoinPath(dir, ".orvalo-write-check-XXXXXX");
  int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    return Fail(Wrap(prefix, fsutil::PathError("create", dir, errno)));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return Ok();
}

}  // namespace orvalo
