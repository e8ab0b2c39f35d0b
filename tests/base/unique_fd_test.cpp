/*
 * Checks that a descriptor's owner closes it when it is destroyed or replaced and passes it on
 * when moved, and that time stamps follow the local time zone. The descriptor tests ask the kernel
 * whether a number is still open.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <regex>

#include "base/time_stamp.h"

namespace orvalo {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhenDestroyedMovedOrReset) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  // Nothing may be opened between the close and this check, as the kernel hands out the lowest
  // free number again.
  EXPECT_FALSE(IsOpen(raw));

  UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int first = c.get();
  c = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_NE(c.get(), first);  // opened before the old one was let go
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(c.Close(), 0);
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(c.Close(), 0);  // nothing left to close
}

TEST(UniqueFdTest, CloseReportsTheError) {
  UniqueFd bad(1 << 20);  // never an open descriptor
  EXPECT_EQ(bad.Close(), EBADF);
  EXPECT_FALSE(bad.valid());
}

TEST(TimeStampTest, FormatsTheLocalTime) {
  // The expected text is built from the same local time conversion, so the test holds in any time
  // zone.
  std::time_t t = 1700000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char want[64];
  std::strftime(want, sizeof want, "%Y/%m/%d - %H:%M:%S", &tm);
  EXPECT_EQ(LocalTimeStamp(t, "%Y/%m/%d - %H:%M:%S"), want);
  EXPECT_TRUE(std::regex_match(LocalTimeStamp(t, "%Y/%m/%d %H:%M:%S "),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")));
}

}  // namespace
}  // namespace orvalo
