#include "cmd/output_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using testing::ScratchDir;

TEST(CheckOutputWritable, CreatesMissingDirectoriesAndLeavesNoProbe) {
  ScratchDir dir;
  std::string out = dir.Join("a/b/out");
  Status st = CheckOutputWritable(out);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(out));
  EXPECT_TRUE(std::filesystem::is_empty(out));
  // An existing, writable directory passes again and keeps what it holds.
  dir.Write("a/b/out/keep.txt", "x");
  EXPECT_TRUE(CheckOutputWritable(out).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.Join("a/b/out/keep.txt")));
}

TEST(CheckOutputWritable, NamesTheDirectoryAndTheSystemsCause) {
  ScratchDir dir;
  std::string blocker = dir.Write("blocker", "a file where a directory should be");
  struct Case {
    std::string dir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {blocker + "/out", "output directory " + blocker + "/out cannot be written: mkdir " +
                             blocker + ": not a directory"},
      {blocker, "output directory " + blocker + " cannot be written: mkdir " + blocker +
                    ": not a directory"},
      {"", "output directory is empty"},
  };
  for (const Case& c : cases) {
    Status st = CheckOutputWritable(c.dir);
    ASSERT_FALSE(st.has_value()) << c.dir;
    EXPECT_EQ(st.error().text(), c.want);
  }
}

}  // namespace
}  // namespace orvalo
