#include "cmd/dry_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(DryRunChecksTest, OutputDirectory) {
  testing::ScratchDir dir;
  dir.Write("file", "x");
  fs::create_directory(dir.Join("exists"));

  auto exists = CheckOutputForDryRun(dir.Join("exists"));
  ASSERT_TRUE(exists) << exists.error().text();
  EXPECT_EQ(*exists, dir.Join("exists"));
  auto created = CheckOutputForDryRun(dir.Join("a/b/c"));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_THAT(*created, HasSubstr("will be created in " + dir.path()));
  EXPECT_FALSE(fs::exists(dir.Join("a")));

  auto under_file = CheckOutputForDryRun(dir.Join("file/out"));
  ASSERT_FALSE(under_file);
  EXPECT_THAT(under_file.error().text(), HasSubstr("not a directory"));
  auto is_file = CheckOutputForDryRun(dir.Join("file"));
  ASSERT_FALSE(is_file);
  EXPECT_FALSE(CheckOutputForDryRun(""));

  // A directory the probe cannot be created in (what a read-only directory gives every
  // user but root, whom permissions do not hold back).
  fs::create_directory(dir.Join("ro"));
  auto refused = CheckOutputForDryRun(dir.Join("ro/out"), [](char* pathTemplate) {
    EXPECT_TRUE(std::string_view(pathTemplate).ends_with("/ro/.orvalo-write-probe-XXXXXX"))
        << pathTemplate;
    errno = EACCES;
    return -1;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "create a file in " + dir.Join("ro") + ": permission denied");
  // Only what was there before: the probes are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
  EXPECT_TRUE(fs::is_empty(dir.Join("exists")));
  EXPECT_TRUE(fs::is_empty(dir.Join("ro")));
}

TEST(DryRunChecksTest, ReadableDirectory) {
  testing::ScratchDir dir;
  dir.Write("data/a.csv", "12345");
  dir.Write("data/sub/b.csv", "123");
  dir.Write("data/.git/HEAD", "not listed");
  auto content = CheckReadableDirectory(dir.Join("data"));
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(content->Files, 2);
  EXPECT_EQ(content->Bytes, 8);

  fs::create_symlink(dir.Join("gone"), dir.Join("data/dangling"));
  auto dangling = CheckReadableDirectory(dir.Join("data"));
  ASSERT_FALSE(dangling);
  EXPECT_THAT(dangling.error().text(), HasSubstr("dangling: no such file or directory"));
  fs::remove(dir.Join("data/dangling"));

  ASSERT_EQ(mkfifo(dir.Join("data/pipe").c_str(), 0600), 0);
  auto fifo = CheckReadableDirectory(dir.Join("data"));
  ASSERT_FALSE(fifo);
  EXPECT_THAT(fifo.error().text(), HasSubstr("is not a regular file"));

  EXPECT_FALSE(CheckReadableDirectory(dir.Join("missing")));
  EXPECT_FALSE(CheckReadableDirectory(dir.Join("data/a.csv")));
}

}  // namespace
}  // namespace orvalo
