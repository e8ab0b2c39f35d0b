// A fresh directory under the system's temporary directory, removed with its content when
// the owner goes away. Move-only.
#pragma once

#include <filesystem>
#include <string>

namespace orvalo::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `content` to path()/rel, creating parent directories; returns the full path.
  std::string Write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace orvalo::testing
