// The paging cursor of GET /api/v1/tasks: one text per position, and every other text
// refused.
#include <gtest/gtest.h>

#include "storage/async_task_list.h"

namespace orvalo {
namespace {

TEST(TaskCursorTest, RoundTripAndRefusals) {
  std::string c = EncodeTaskCursor("2026-01-01 10:00:03", "inf_1_2");
  auto back = DecodeTaskCursor(c);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, "2026-01-01 10:00:03");
  EXPECT_EQ(back->second, "inf_1_2");
  EXPECT_TRUE(DecodeTaskCursor(EncodeTaskCursor("2026-01-01 10:00:03.123456", "x")));
  for (const std::string& bad :
       {std::string(""), std::string("@@"), EncodeTaskCursor("yesterday", "x"),
        EncodeTaskCursor("2026-01-01 10:00:03", ""),
        EncodeTaskCursor("2026-01-01 10:00:03", std::string(65, 'x')), std::string(400, 'A')}) {
    EXPECT_FALSE(DecodeTaskCursor(bad)) << bad;
  }
  // Each position has one cursor text: the same bytes with spare bits set, or with a
  // character too many, are refused.
  const std::string d = EncodeTaskCursor("2026-01-01 10:00:03", "inf_1");
  ASSERT_EQ(d.back(), 'Q');  // 25 bytes: the last character ends with 4 spare bits
  EXPECT_FALSE(DecodeTaskCursor(d.substr(0, d.size() - 1) + "R"));
  ASSERT_EQ(c.size() % 4, 0u);  // 27 bytes in 36 characters: one more dangles
  EXPECT_FALSE(DecodeTaskCursor(c + "A"));
}

}  // namespace
}  // namespace orvalo
