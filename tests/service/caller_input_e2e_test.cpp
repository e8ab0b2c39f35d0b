// The branch check compared with git itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/run_binary.h"
#include "service/branch_names.h"
#include "service/inference/caller_input.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

// The same names through git itself, outside any repository: every name refused here is
// refused by git, or starts with '-' (refused here on purpose).
TEST(CheckServiceBranchName, AgreesWithGit) {
  std::string git;
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::string(dir) + "/git").c_str(), X_OK) == 0) {
      git = std::string(dir) + "/git";
      break;
    }
  }
  if (git.empty()) GTEST_SKIP() << "git is not installed";
  testing::ScratchDir dir;
  for (const auto& [name, why] : kBranchNames) {
    if (name.starts_with("-")) continue;  // git would read it as an option
    auto r =
        testing::RunProcess(git, {"-C", dir.path(), "check-ref-format", "--branch", name},
                            {{"GIT_CEILING_DIRECTORIES", dir.path()}, {"GIT_DIR", std::nullopt}});
    ASSERT_NE(r.exit_status, -1) << r.err;
    EXPECT_EQ(r.exit_status == 0, why.empty()) << name << ": git says " << r.out << r.err;
  }
}

}  // namespace
}  // namespace orvalo
