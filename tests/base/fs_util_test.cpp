#include "base/fs_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

TEST(FsUtilTest, CleanAndBase) {
  EXPECT_EQ(fsutil::CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(fsutil::CleanPath("/../x"), "/x");
  EXPECT_EQ(fsutil::CleanPath("a/../../b"), "../b");
  EXPECT_EQ(fsutil::CleanPath(""), ".");
  EXPECT_EQ(fsutil::BaseName("a/b/"), "b");
  EXPECT_EQ(fsutil::BaseName("///"), "/");
  EXPECT_EQ(fsutil::BaseName(""), ".");
  EXPECT_EQ(fsutil::BaseName("x.zip"), "x.zip");
}

// A user id that is not this process's.
uid_t OtherUser() { return ::geteuid() + 1; }

// lstat, except that a directory named "theirs" is reported as owned by OtherUser(): a
// directory of another user, which only root could make for real.
int StatWithTheirs(const char* path, struct stat* st) {
  const int rc = ::lstat(path, st);
  if (rc == 0 && std::string_view(path).ends_with("/theirs")) st->st_uid = OtherUser();
  return rc;
}

// In a place others may write (a sticky directory like /tmp), each directory below it must
// be a real directory of ours that no one else may write; MkdirAllPrivate refuses to make
// or use the path otherwise, and CheckPrivateDirs says the same of an existing path.
TEST(FsUtilTest, PrivateDirectoriesInASharedPlace) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::string below;  // the path made below the shared place
    std::function<void(const fs::path& shared, const fs::path& elsewhere)> plant;
    std::string why;  // after the refused directory's name, relative to the shared place
  };
  const Case cases[] = {
      {"nothing planted", "a/b", [](const fs::path&, const fs::path&) {}, ""},
      {"a directory others may write", "a/b",
       [](const fs::path& shared, const fs::path&) {
         fs::create_directories(shared / "a/b");
         ::chmod((shared / "a").c_str(), 0755);
         ::chmod((shared / "a/b").c_str(), 0777);
       },
       "a/b: others may write to it (mode 0777)"},
      {"a sticky directory of ours is a shared place itself", "a/b",
       [](const fs::path& shared, const fs::path&) {
         fs::create_directories(shared / "a/b");
         ::chmod((shared / "a").c_str(), 01777);
         ::chmod((shared / "a/b").c_str(), 0755);
       },
       ""},
      {"a directory of another user", "theirs/b",
       [](const fs::path& shared, const fs::path&) {
         fs::create_directories(shared / "theirs");
         ::chmod((shared / "theirs").c_str(), 0755);
       },
       "theirs: owned by another user (uid " + std::to_string(OtherUser()) + ")"},
      {"a link planted at a directory's name", "a/b",
       [](const fs::path& shared, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, shared / "a");
       },
       "a: is a symbolic link in a directory others may write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    const fs::path shared = fs::path(dir.path()) / "shared";
    const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    fs::create_directories(shared);
    fs::create_directories(elsewhere);
    ::chmod(shared.c_str(), 01777);
    c.plant(shared, elsewhere);
    const std::string path = (shared / c.below).string();
    const Status made = fsutil::MkdirAllPrivate(path, 0700, StatWithTheirs);
    const Status checked = fsutil::CheckPrivateDirs(path, StatWithTheirs);
    if (c.why.empty()) {
      ASSERT_TRUE(made) << made.error().text();
      ASSERT_TRUE(checked) << checked.error().text();
      EXPECT_TRUE(fs::is_directory(path));
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().text(), (shared / c.why).string());
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), (shared / c.why).string());
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));  // nothing was made through the link
  }
}

}  // namespace
}  // namespace orvalo
