#include "service/preparation/server_scratch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/output.h"
#include "service/prep_test_util.h"
#include "testing/file_text.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using preptest::TempDir;
using preptest::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string Own(const std::string& rest) {
  return std::string(kServerScratchPrefix) + std::to_string(::getpid()) + "-" + rest;
}

TEST(ServerScratch, EntriesArePrivateAndNamedAfterTheirProcess) {
  TempDir t;
  auto a = MakeServerCodeDir(t.path());
  auto b = MakeServerCodeDir(t.path());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*a, StartsWith(t / Own("code-")));
  EXPECT_EQ(ModeOf(*a), 0700u);

  auto f = WriteServerFile(t.path(), "key", "secret\n");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_THAT(*f, StartsWith(t / Own("key-")));
  EXPECT_EQ(ModeOf(*f), 0600u);
  EXPECT_EQ(testing::ReadFileText(*f), "secret\n");

  auto missing = WriteServerFile(t / "missing", "key", "secret\n");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("create " + t / "missing/"));
  EXPECT_THAT(missing.error().text(), Not(HasSubstr("secret")));
}

TEST(ServerScratch, EntriesOfEndedServersAreRemovedAndOthersKept) {
  TempDir t;
  TempDir elsewhere;
  WriteFile(elsewhere / "kept.txt", "x");
  // No process has a pid above the system's largest one.
  std::ifstream maxFile("/proc/sys/kernel/pid_max");
  long pidMax = 0;
  maxFile >> pidMax;
  ASSERT_GT(pidMax, 0);
  const std::string dead = std::string(kServerScratchPrefix) + std::to_string(pidMax + 1) + "-";
  const std::string alive =
      std::string(kServerScratchPrefix) + std::to_string(::getppid()) + "-";  // the test runner
  WriteFile(t / (dead + "code-1/src/train.py"), "print(1)\n");
  WriteFile(t / (dead + "key-abc123"), "secret\n");
  fs::create_directory_symlink(elsewhere.path(), t / (dead + "code-2"));
  WriteFile(t / Own("code-3/README"), "left by an earlier process with this pid\n");
  WriteFile(t / (alive + "code-4/README"), "x");
  const std::string others[] = {"code-5", "orvalo-server-x-code-6",
                                "orvalo-server-" + std::to_string(pidMax + 1), "orvalo-ssh-0"};
  for (const std::string& name : others) fs::create_directories(t / name);

  ::testing::internal::CaptureStdout();
  RemoveAbandonedServerScratch(t.path());
  const std::string out = ::testing::internal::GetCapturedStdout();

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(t.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {alive + "code-4"};
  want.insert(want.end(), std::begin(others), std::end(others));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(elsewhere / "kept.txt"));  // a link is removed, not followed
  EXPECT_THAT(out, HasSubstr("removed " + t / (dead + "code-1") + ": left by server process " +
                             std::to_string(pidMax + 1) + ", which has ended\n"));
}

}  // namespace
}  // namespace orvalo
