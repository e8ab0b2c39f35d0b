/*
 * Runs the readers of the server's limits on tables of texts and numbers, comparing accepted
 * values and the exact wording of refusals. ReadConnectionLimits takes its lookup as a function,
 * so the cases come from maps and the process environment is left alone.
 */
#include "http/serve_limits.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orvalo {
namespace {

using namespace std::chrono_literals;

TEST(ServeLimitsTest, ConnectionLimitsComeFromTheEnvironmentWithinTheirRanges) {
  // This is 8388608, the lower end of the budget range in the messages below: a budget equal to
  // the largest body is accepted and 8388607, one byte less, is refused.
  constexpr uint64_t kMaxBody = 8u << 20;
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"ORVALO_HEADER_TIMEOUT", "1"},
        {"ORVALO_BODY_TIMEOUT", "3600"},
        {"ORVALO_IDLE_TIMEOUT", "7"},
        {"ORVALO_BODY_BUDGET", "8388608"}},
       ""},
      {{{"ORVALO_HEADER_TIMEOUT", ""}}, ""},
      {{{"ORVALO_HEADER_TIMEOUT", "0"}},
       R"(ORVALO_HEADER_TIMEOUT: invalid deadline "0" (whole seconds from 1 to 3600))"},
      {{{"ORVALO_BODY_TIMEOUT", "3601"}},
       R"(ORVALO_BODY_TIMEOUT: invalid deadline "3601" (whole seconds from 1 to 3600))"},
      {{{"ORVALO_IDLE_TIMEOUT", "1m"}},
       R"(ORVALO_IDLE_TIMEOUT: invalid deadline "1m" (whole seconds from 1 to 3600))"},
      {{{"ORVALO_IDLE_TIMEOUT", " 5"}},
       R"(ORVALO_IDLE_TIMEOUT: invalid deadline " 5" (whole seconds from 1 to 3600))"},
      {{{"ORVALO_BODY_BUDGET", "8388607"}},
       R"(ORVALO_BODY_BUDGET: invalid budget "8388607" (a whole number of bytes from 8388608 to 1099511627776))"},
      {{{"ORVALO_BODY_BUDGET", "99999999999999999999"}},
       R"(ORVALO_BODY_BUDGET: invalid budget "99999999999999999999" (a whole number of bytes from 8388608 to 1099511627776))"},
      {{{"ORVALO_BODY_BUDGET", "-1"}},
       R"(ORVALO_BODY_BUDGET: invalid budget "-1" (a whole number of bytes from 8388608 to 1099511627776))"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    // The lookup answers nullptr for a variable that is not set. The other pointers lead into the
    // strings of c.env, which outlive the call.
    auto got = ReadConnectionLimits(
        [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        kMaxBody);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Works out the expected value from the case itself. An absent or empty variable gives the
    // default: 10, 60 and 60 seconds, and 64 << 20 = 67108864 bytes for the budget.
    auto value = [&](const char* name, int64_t fallback) {
      auto it = c.env.find(name);
      return it == c.env.end() || it->second.empty() ? fallback : std::stoll(it->second);
    };
    EXPECT_EQ(got->headerTimeout, std::chrono::seconds(value("ORVALO_HEADER_TIMEOUT", 10)));
    EXPECT_EQ(got->bodyTimeout, std::chrono::seconds(value("ORVALO_BODY_TIMEOUT", 60)));
    EXPECT_EQ(got->idleTimeout, std::chrono::seconds(value("ORVALO_IDLE_TIMEOUT", 60)));
    EXPECT_EQ(got->bodyBudget, static_cast<uint64_t>(value("ORVALO_BODY_BUDGET", 64 << 20)));
  }
}

TEST(ServeLimitsTest, TheSyncLimitKeepsItsRangeAndMessage) {
  // A null text means the variable is unset and gives 64. The other two calls sit at the upper end
  // of the range and just below its lower end.
  EXPECT_EQ(*ParseSyncLimit(nullptr), 64u);
  EXPECT_EQ(*ParseSyncLimit("100000"), 100000u);
  auto bad = ParseSyncLimit("0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            R"(ORVALO_SYNC_LIMIT: invalid limit "0" (a whole number from 1 to 100000))");
}

// The connections allowed under a descriptor limit leave max(128, a quarter of the limit)
// for the requests' own work, and never fewer than 16.
TEST(ServeLimitsTest, TheConnectionCapKeepsDescriptorsForTheRequestsWork) {
  struct Case {
    size_t limit;
    size_t cap;
  };
  // At 145 a quarter is only 36, so 128 are set aside and 17 remain. At 512 both reserves are 128;
  // above that the quarter decides, as in 1024 - 256 = 768. The limits 0 and 100 are smaller than
  // the reserve, where a plain unsigned subtraction would wrap around, and must still give 16.
  const Case cases[] = {
      {0, 16},    {100, 16},   {144, 16},    {145, 17},      {256, 128},
      {512, 384}, {1024, 768}, {4096, 3072}, {65536, 49152}, {1u << 20, 786432},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionCap(c.limit), c.cap) << "limit " << c.limit;
  }
}

}  // namespace
}  // namespace orvalo
