/*
 * Tests two command line helpers: one reads an integer within given bounds, the other rewrites raw
 * arguments into the form wanted for parsing. Both are table driven, with a trace naming the
 * failing row. Integer failures are compared by their exact error text, which separates malformed
 * input from a value out of range.
 */
#include "cmd/cli_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace orvalo {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ParseIntegerTest, Table) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
    std::string error;
  };
  // A prefix picks the base, and a bare leading zero means octal: 017 is 8 + 7 = 15, while 08 is
  // bad syntax because 8 is no octal digit. An underscore must stand between digits or right after
  // the base prefix. 18446744073709551616 is 2^64, which would wrap to 0 in unchecked 64-bit
  // arithmetic.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"99999999999999999999", std::nullopt, "value out of range"},
      {"18446744073709551616", std::nullopt, "value out of range"},
      {"", std::nullopt, "invalid syntax"},
      {"-", std::nullopt, "invalid syntax"},
      {" 1", std::nullopt, "invalid syntax"},
      {"1 ", std::nullopt, "invalid syntax"},
      {"1.0", std::nullopt, "invalid syntax"},
      {"abc", std::nullopt, "invalid syntax"},
      {"08", std::nullopt, "invalid syntax"},
      {"0x", std::nullopt, "invalid syntax"},
      {"1__0", std::nullopt, "invalid syntax"},
      {"_1", std::nullopt, "invalid syntax"},
      {"1_", std::nullopt, "invalid syntax"},
      {"\xff", std::nullopt, "invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInteger(c.in, kMin, kMax);
    // This tests whether a value is wanted, not whether it is nonzero, so the row for 0 takes the
    // success branch.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(ParseIntegerTest, NarrowRange) {
  // The bounds are inclusive: 2^31 - 1 is accepted and one more is refused, though it fits in 64
  // bits.
  EXPECT_EQ(ParseInteger("2147483647", INT32_MIN, INT32_MAX).value(), INT32_MAX);
  EXPECT_EQ(ParseInteger("2147483648", INT32_MIN, INT32_MAX).error().text(), "value out of range");
  EXPECT_EQ(ParseInteger("-2147483649", INT32_MIN, INT32_MAX).error().text(), "value out of range");
}

TEST(NormalizeArgsTest, Table) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // A long option with nothing after its equals sign is split so the empty value survives as its
  // own argument, while --a=b= ends in one but already has a value and stays whole. A short option
  // is split only when a value follows. After a bare -- nothing is changed.
  const std::vector<Case> cases = {
      {{"train", "--image", "1"}, {"train", "--image", "1"}},
      {{"--code_config="}, {"--code_config", ""}},
      {{"--code_config={}"}, {"--code_config={}"}},
      {{"--a=b="}, {"--a=b="}},
      {{"-i=5"}, {"-i", "5"}},
      {{"-i="}, {"-i="}},
      {{"-i5"}, {"-i5"}},
      {{"--", "--x=", "-i=5"}, {"--", "--x=", "-i=5"}},
      {{"--="}, {"--="}},
      {{""}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // The program name goes first, as in main, and is absent from the wanted result.
    std::vector<const char*> argv = {"orvalo"};
    for (const auto& a : c.in) argv.push_back(a.c_str());
    EXPECT_EQ(NormalizeArgs(static_cast<int>(argv.size()), argv.data()), c.want);
  }
}

}  // namespace
}  // namespace orvalo
