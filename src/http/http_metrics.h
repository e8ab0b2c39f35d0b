// The request counters and latency histogram of one HTTP server, rendered in the
// Prometheus text exposition format (version 0.0.4).
//
// Requests are counted by route pattern (as registered, e.g. "/swagger/*"; kUnmatchedRoute
// for requests no route takes, so unknown paths share one label), method, HTTP status and,
// for JSON envelope replies, the envelope's "code" (label envelope_code; absent otherwise);
// the latency histogram is kept per route and method, with the buckets kLatencyBuckets
// (seconds, upper bounds) and an implicit "+Inf".
//
// Thread-safety: Observe and Render may be called from any thread at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/duration.h"

namespace orvalo {

inline constexpr const char* kUnmatchedRoute = "unmatched";

inline constexpr std::array<double, 14> kLatencyBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};

class HTTPMetrics {
 public:
  // Counts one answered request and its latency. `envelopeCode` is the "code" of a JSON
  // envelope reply (handlers answer HTTP 200 whatever the outcome); none for other replies.
  void Observe(std::string_view route, std::string_view method, int status, Duration latency,
               std::optional<int64_t> envelopeCode = std::nullopt);

  // Counts a request answered 503 because every request thread was busy.
  void CountThreadsBusy() { threadsBusy_++; }
  // Counts an access line dropped because standard output could not keep up.
  void CountAccessLineDropped() { accessLinesDropped_++; }

  // The families orvalo_http_requests_total (counter) and
  // orvalo_http_request_duration_seconds (histogram, cumulative buckets), each with its
  // HELP and TYPE lines; series in ascending label order. Nothing but the two headers
  // before the first request. Then the counters orvalo_http_requests_threads_busy_total
  // and orvalo_http_access_lines_dropped_total (0 until the first).
  std::string Render() const;

 private:
  struct Histogram {
    std::array<uint64_t, kLatencyBuckets.size() + 1> counts{};  // per bucket, last is +Inf
    double sum = 0;
    uint64_t count = 0;
  };

  std::atomic<uint64_t> threadsBusy_{0};
  std::atomic<uint64_t> accessLinesDropped_{0};
  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, int, std::optional<int64_t>>, uint64_t> requests_;
  std::map<std::pair<std::string, std::string>, Histogram> latencies_;
};

}  // namespace orvalo
