/*
 * Checks which ids sent by a caller are passed through unchanged and what a generated id looks
 * like. One table drives IsSafeRequestID and RequestIDFor together, so the predicate and the
 * function that picks the id have to agree on each case.
 */
#include "http/request_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvalo {
namespace {

TEST(RequestID, ACallersIdIsKeptOnlyWhenSafeToPrint) {
  struct Case {
    std::string given;
    bool kept;
  };
  // The length bound is tried from both sides: 128 characters are kept, 129 are not. The explicit
  // length 5 keeps the NUL and the x after it, which a plain literal would lose.
  const Case cases[] = {
      {"a", true},
      {"0f3c9a1e-7b2d-4c55-9e61-2f8a0b1c3d4e", true},
      {"trace:svc.v2_01", true},
      {std::string(128, 'x'), true},
      {"", false},
      {std::string(129, 'x'), false},
      {"has space", false},
      {"line\nbreak", false},
      {"tab\t", false},
      {"quote\"", false},
      {"esc\x1b[31m", false},
      {"slash/", false},
      {"中文", false},
      {std::string("nul\0x", 5), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSafeRequestID(c.given), c.kept) << c.given;
    const std::string id = RequestIDFor(c.given);
    if (c.kept) {
      EXPECT_EQ(id, c.given);
    } else {
      EXPECT_NE(id, c.given);
      // The replacement has to pass the same check as a caller's id.
      EXPECT_TRUE(IsSafeRequestID(id)) << id;
    }
  }
}

TEST(RequestID, NewIdsAreSixteenHexDigitsAndDiffer) {
  // A set drops duplicates, so 1000 entries at the end mean no id came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    std::string id = NewRequestID();
    ASSERT_EQ(id.size(), 16u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace orvalo
