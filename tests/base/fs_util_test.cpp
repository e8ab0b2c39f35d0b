#include "base/fs_util.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvalo
