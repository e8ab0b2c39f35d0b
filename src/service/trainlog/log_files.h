// The file operations of the log capture's atomic write, behind an interface so that tests
// can make a single step (sync, close, rename ...) fail. Errors read "<op> <path>: <reason>".
// The POSIX implementation is stateless and thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvalo {

class LogFiles {
 public:
  virtual ~LogFiles() = default;
  // Creates `dir` with its missing parents.
  [[nodiscard]] virtual Status MkdirAll(const std::string& dir, unsigned mode) = 0;
  // Creates `path` afresh for writing and returns the descriptor: a file or link already at
  // the name is removed first and the new file is created exclusively, so nothing is ever
  // written through a link.
  [[nodiscard]] virtual Result<int> Create(const std::string& path, unsigned mode) = 0;
  // Writes all of `data`.
  [[nodiscard]] virtual Status Write(int fd, const std::string& path, std::string_view data) = 0;
  // Forces the file's content to stable storage.
  [[nodiscard]] virtual Status Sync(int fd, const std::string& path) = 0;
  // Closes the descriptor (it is released even when an error is reported).
  [[nodiscard]] virtual Status Close(int fd, const std::string& path) = 0;
  // Replaces `to` by `from` in one step.
  [[nodiscard]] virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file, ignoring failures.
  virtual void Remove(const std::string& path) = 0;
};

// The real file system.
std::shared_ptr<LogFiles> PosixLogFiles();

}  // namespace orvalo
