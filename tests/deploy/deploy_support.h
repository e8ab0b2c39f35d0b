// Shared pieces of the deployment tests: the source tree, file reading, the programs they
// run from the PATH, and the Dockerfile's instructions.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/file_text.h"

namespace orvalo::testing::deploy {

namespace fs = std::filesystem;

inline fs::path Source() { return fs::path(ORVALO_SOURCE_DIR); }

inline fs::path BinaryDir() {
  const char* dir = std::getenv("ORVALO_BINARY_DIR");
  return fs::path(dir != nullptr && *dir != '\0' ? dir : ORVALO_BINARY_DIR);
}

// The full path of `name` on the PATH; empty when it is not there.
inline std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) {
      return candidate.string();
    }
  }
  return "";
}

// A listening TCP socket on a free port of 127.0.0.1, standing for another process that holds
// the port: its descriptor (close it at the end), or -1; the port goes to *port. `flags` are
// added to the socket type (SOCK_NONBLOCK: accept() tells whether anyone connected).
inline int LoopbackListener(int* port, int flags = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// One instruction of a Dockerfile: its keyword in upper case and its arguments, with
// continued lines joined and comments left out.
struct Instruction {
  std::string keyword;
  std::string args;
};

inline std::vector<Instruction> ParseDockerfile(const std::string& text) {
  std::vector<Instruction> out;
  std::istringstream in(text);
  std::string logical;
  for (std::string line; std::getline(in, line);) {
    std::string trimmed = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    if (trimmed.starts_with("#")) continue;
    if (!line.empty() && line.back() == '\\') {
      logical += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    logical += line;
    std::string s = logical.substr(std::min(logical.find_first_not_of(" \t"), logical.size()));
    logical.clear();
    if (s.empty()) continue;
    size_t sp = s.find_first_of(" \t");
    Instruction ins;
    ins.keyword = s.substr(0, sp);
    std::transform(ins.keyword.begin(), ins.keyword.end(), ins.keyword.begin(), ::toupper);
    if (sp != std::string::npos) ins.args = s.substr(s.find_first_not_of(" \t", sp));
    out.push_back(ins);
  }
  return out;
}

// The instructions of one stage: from the FROM of `index` (0: the first) to the next FROM;
// index -1 is the last stage.
inline std::vector<Instruction> Stage(const std::vector<Instruction>& all, int index) {
  std::vector<size_t> froms;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i].keyword == "FROM") froms.push_back(i);
  }
  if (froms.empty()) return {};
  size_t which = index < 0 ? froms.size() - 1 : static_cast<size_t>(index);
  if (which >= froms.size()) return {};
  size_t end = which + 1 < froms.size() ? froms[which + 1] : all.size();
  return std::vector<Instruction>(all.begin() + static_cast<std::ptrdiff_t>(froms[which]),
                                  all.begin() + static_cast<std::ptrdiff_t>(end));
}

// The arguments of every instruction `keyword` of `stage`.
inline std::vector<std::string> Find(const std::vector<Instruction>& stage,
                                     const std::string& keyword) {
  std::vector<std::string> found;
  for (const auto& i : stage) {
    if (i.keyword == keyword) found.push_back(i.args);
  }
  return found;
}

}  // namespace orvalo::testing::deploy
