// Helpers of the preparation tests: temporary directories, files, running git.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace orvalo::preptest {

// A fresh directory removed with everything below it at scope exit.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "prep-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs a program (no shell) with output discarded; its exit status.
inline int Run(std::vector<std::string> full) {
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs git inside `repo` with a fixed identity.
inline void Git(const std::string& repo, std::vector<std::string> args) {
  std::vector<std::string> full = {"git",
                                   "-C",
                                   repo,
                                   "-c",
                                   "user.name=Test",
                                   "-c",
                                   "user.email=test@example.com",
                                   "-c",
                                   "commit.gpgsign=false"};
  full.insert(full.end(), args.begin(), args.end());
  ASSERT_EQ(Run(full), 0) << "git " << args[0];
}

// A repository with two commits on "main" and a branch "feature" with its own file, a file
// name with a blank, a nested directory and a symbolic link.
inline void MakeSampleRepository(const std::string& repo) {
  std::filesystem::create_directories(repo);
  Git(repo, {"init", "-q", "-b", "main"});
  WriteFile(repo + "/train.py", "print('train')\n");
  WriteFile(repo + "/src/model.py", "x = 1\n");
  WriteFile(repo + "/my data.txt", "blank in name\n");
  std::filesystem::create_symlink("train.py", repo + "/link.py");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "first"});
  WriteFile(repo + "/README", "second\n");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "second"});
  Git(repo, {"checkout", "-q", "-b", "feature"});
  WriteFile(repo + "/feature.py", "feature\n");
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "feature"});
  Git(repo, {"checkout", "-q", "main"});
}

// Relative paths of `files` below `root`.
inline std::vector<std::string> Relative(const std::string& root,
                                         const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    out.push_back(f.rfind(root + "/", 0) == 0 ? f.substr(root.size() + 1) : f);
  }
  return out;
}

}  // namespace orvalo::preptest
