// The request counters and latency histogram of the HTTP server, on their own.
#include "http/http_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/text_lines.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;
using testing::LinesStartingWith;

TEST(HTTPMetricsTest, HistogramBucketsAreCumulative) {
  HTTPMetrics m;
  m.Observe("/r", "GET", 200, 3ms);     // 0.005 and up
  m.Observe("/r", "GET", 200, 70ms);    // 0.1 and up
  m.Observe("/r", "GET", 200, 100ms);   // a bound belongs to its bucket
  m.Observe("/r", "GET", 200, 2s);      // 2.5 and up
  m.Observe("/r", "GET", 200, 1h);      // +Inf only
  m.Observe("/r\"x", "GET", 200, 1ms);  // label values are escaped
  std::string text = m.Render();
  const std::string p =
      R"(orvalo_http_request_duration_seconds_bucket{route="/r",method="GET",le=)";
  EXPECT_EQ(LinesStartingWith(text, p),
            (std::vector<std::string>{p + R"("0.005"} 1)", p + R"("0.01"} 1)", p + R"("0.025"} 1)",
                                      p + R"("0.05"} 1)", p + R"("0.1"} 3)", p + R"("0.25"} 3)",
                                      p + R"("0.5"} 3)", p + R"("1"} 3)", p + R"("2.5"} 4)",
                                      p + R"("5"} 4)", p + R"("10"} 4)", p + R"("30"} 4)",
                                      p + R"("60"} 4)", p + R"("300"} 4)", p + R"("+Inf"} 5)"}));
  EXPECT_NE(
      text.find(R"(orvalo_http_request_duration_seconds_sum{route="/r",method="GET"} 3602.173)"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find("orvalo_http_request_duration_seconds_count{route=\"/r\",method=\"GET\"} 5\n"),
      std::string::npos);
  EXPECT_NE(text.find(R"(orvalo_http_requests_total{route="/r\"x",method="GET",code="200"} 1)"),
            std::string::npos)
      << text;
}
}  // namespace
}  // namespace orvalo
