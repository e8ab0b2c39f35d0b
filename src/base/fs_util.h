// Small file-system helpers shared by every module: error texts in the form
// "<op> <path>: <reason>", directory creation with an explicit mode, lexical path cleaning
// and the private temporary directories code is cloned into.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvalo::fsutil {

// The system's text for errno `err`, first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);

// Payload of a PathError: the errno value, so callers can tell the kind of failure.
struct SystemError {
  int Errno = 0;
};

// "<op> <path>: <errno text>", e.g. "open /x: permission denied", with a SystemError payload.
Error PathError(const std::string& op, const std::string& path, int err);

// Creates `path` and its missing parents with `mode` (before the file-creation mask). An
// existing directory is success; an existing non-directory is an error.
[[nodiscard]] Status MkdirAll(const std::string& path, unsigned mode);

// How MkdirAllPrivate and CheckPrivateDirs examine each directory: lstat's contract (0 and
// `st` filled in, or -1 with errno set). Tests pass one that reports another owner for some
// directory, which only root could hand away for real.
using LinkStat = int (*)(const char* path, struct stat* st);

// Like MkdirAll, for directories in a place that other users share (such as /tmp): every
// directory below the first one that others may write must be a real directory (not a
// symbolic link), owned by this user and writable by no one else (unless it is a sticky
// shared place of ours, like /tmp), whether it is made here (with `mode`) or was already
// there. Errors read "<directory>: <why>".
[[nodiscard]] Status MkdirAllPrivate(const std::string& path, unsigned mode,
                                     LinkStat examine = ::lstat);

// The same checks on an existing `path`, creating nothing.
[[nodiscard]] Status CheckPrivateDirs(const std::string& path, LinkStat examine = ::lstat);

// `dir` joined with `name` and cleaned ("" dir gives `name`).
std::string JoinPath(const std::string& dir, const std::string& name);

// Lexical cleaning of a slash-separated path: no "." or ".." elements, no doubled or
// trailing slashes; "" becomes ".".
std::string CleanPath(std::string_view p);
// The last element of a slash-separated path ("a/b/" -> "b", "" -> ".", "///" -> "/").
std::string BaseName(std::string_view p);

// The directory temporary files and directories go to: "/tmp" until the command sets the
// one its environment names (TMPDIR) at start.
[[nodiscard]] std::string TempRoot();
void SetTempRoot(std::string dir);

// A fresh private directory "<prefix><random number>" (mode 0700) in `dir`, made
// exclusively: never one that existed. Errors: "stat <dir>: <reason>" when `dir` is
// missing, else "mkdir <path>: <reason>".
[[nodiscard]] Result<std::string> MakePrivateTempDir(const std::string& dir,
                                                     const std::string& prefix);

// MakePrivateTempDir with the prefix "code-" in TempRoot().
[[nodiscard]] Result<std::string> MakeCodeTempDir();

}  // namespace orvalo::fsutil
