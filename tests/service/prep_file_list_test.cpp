#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "service/prep_test_util.h"
#include "service/preparation/file_list.h"

namespace orvalo {
namespace {

using preptest::Relative;
using preptest::TempDir;
using preptest::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(GetAllFiles, DepthFirstByteOrderSkippingGitDirectoriesNotFollowingLinks) {
  TempDir t;
  const std::string root = t / "tree";
  WriteFile(root + "/b.txt", "b");
  WriteFile(root + "/a.txt", "a");
  WriteFile(root + "/a/z.txt", "z");  // "a" < "a.txt": the directory comes first
  WriteFile(root + "/B.txt", "B");    // upper case sorts before lower case
  WriteFile(root + "/with blank.txt", "x");
  WriteFile(root + "/.git/config", "top-level repository data");
  WriteFile(root + "/sub/.git/HEAD", "nested repository data");
  WriteFile(root + "/sub/deeper/.git/objects/x", "deeper");
  WriteFile(root + "/sub/deeper/keep.txt", "k");
  WriteFile(root + "/plain/.git", "gitdir: ../elsewhere");  // a file named .git stays
  WriteFile(t / "outside/secret.txt", "s");
  std::filesystem::create_symlink(t / "outside", root + "/linkdir");
  std::filesystem::create_symlink("missing-target", root + "/dangling");
  std::filesystem::create_directories(root + "/empty");

  auto got = GetAllFiles(root);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->FilePrefix, root);
  EXPECT_THAT(Relative(root, got->Files),
              ElementsAre("B.txt", "a/z.txt", "a.txt", "b.txt", "dangling", "linkdir", "plain/.git",
                          "sub/deeper/keep.txt", "with blank.txt"));
  for (const auto& f : got->Files) EXPECT_THAT(f, StartsWith("/"));
}

TEST(GetAllFiles, RelativeAndEmptyRootsResolveAgainstTheCurrentDirectory) {
  TempDir t;
  WriteFile(t / "data/x.bin", "x");
  const std::string old = std::filesystem::current_path();
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  auto rel = GetAllFiles("./data/../data/");
  auto empty = GetAllFiles("");
  ASSERT_EQ(chdir(old.c_str()), 0);

  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(rel->FilePrefix, "./data/../data/");  // kept as given
  const std::string real = std::filesystem::canonical(t.path());
  EXPECT_THAT(rel->Files, ElementsAre(real + "/data/x.bin"));
  // An empty root is the current directory (a dataset with no directory of its own uploads
  // the working directory); its prefix stays empty.
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->FilePrefix, "");
  EXPECT_THAT(empty->Files, ElementsAre(real + "/data/x.bin"));
}

TEST(GetAllFiles, EmptyTreesAndGitOnlyTreesGiveEmptyLists) {
  TempDir t;
  std::filesystem::create_directories(t / "empty");
  WriteFile(t / "gitonly/.git/HEAD", "ref");
  for (const char* dir : {"empty", "gitonly"}) {
    auto got = GetAllFiles(t / dir);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_THAT(got->Files, IsEmpty()) << dir;
  }
}

// opendir, refused (EACCES) for a directory named "locked": what a directory without read
// rights gives every user but root, whom permissions do not hold back.
DIR* OpenRefusingLocked(const char* path) {
  if (std::string_view(path).ends_with("/locked")) {
    errno = EACCES;
    return nullptr;
  }
  return ::opendir(path);
}

TEST(GetAllFiles, MissingOrUnreadableDirectoryFailsWithTheAccessMessage) {
  TempDir t;
  const std::string missing = t / "nope";
  auto got = GetAllFiles(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "遍历目录失败: 访问路径 " + missing + " 失败: lstat " + missing +
                                    ": no such file or directory");

  // The tree itself, and a directory inside it: the walk stops at the one it cannot open.
  WriteFile(t / "locked/f", "f");
  WriteFile(t / "tree/a.txt", "a");
  WriteFile(t / "tree/locked/f", "f");
  struct Case {
    std::string root, locked;
  };
  for (const Case& c : {Case{t / "locked", t / "locked"}, Case{t / "tree", t / "tree/locked"}}) {
    auto denied = GetAllFiles(c.root, OpenRefusingLocked);
    ASSERT_FALSE(denied) << c.root;
    EXPECT_EQ(denied.error().text(), "遍历目录失败: 访问路径 " + c.locked + " 失败: open " +
                                         c.locked + ": permission denied");
  }
}

TEST(GetAllFiles, ARootThatIsAFileListsItself) {
  TempDir t;
  WriteFile(t / "single.txt", "1");
  auto got = GetAllFiles(t / "single.txt");
  ASSERT_TRUE(got);
  EXPECT_THAT(got->Files, ElementsAre(t / "single.txt"));
}

}  // namespace
}  // namespace orvalo
