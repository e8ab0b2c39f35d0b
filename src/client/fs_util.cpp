/*
 * Turns errno values into the errors the client reports, creates directory trees and joins paths.
 * PathError takes its wording from ErrnoText and keeps the number as payload, so a caller can
 * still test the code. MkdirAll works from the topmost missing directory down and reports its
 * failures through PathError.
 */
#include "client/fs_util.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "client/http_util.h"

namespace orvalo::fsutil {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Lowers only a capital followed by a small letter: "No such file" becomes "no such file", while
  // a text that starts with an acronym keeps its capitals.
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
    // For "/a/b/c" this asks for "/a/b" first; the recursion ends at a path that exists or has no
    // parent left to make.
    Status st2 = MkdirAll(trimmed.substr(0, slash), mode);
    if (!st2) return st2;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    // Another process may have made it in the meantime.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return http::CleanPath(name);
  if (name.empty()) return http::CleanPath(dir);
  return http::CleanPath(dir + "/" + name);
}

}  // namespace orvalo::fsutil
