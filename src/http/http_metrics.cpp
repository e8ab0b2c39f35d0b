/*
 * Tallies answered requests in two ordered maps and turns them into Prometheus text on demand.
 * Observe stores each latency in one bucket only, and Render adds the buckets up as it writes, so
 * recording stays cheap. Both hold the same mutex while they touch the maps; the two drop and busy
 * counters are atomics outside it.
 */
#include "http/http_metrics.h"

#include <fmt/format.h>

#include <chrono>

#include "base/metrics.h"

namespace orvalo {

void HTTPMetrics::Observe(std::string_view route, std::string_view method, int status,
                          Duration latency, std::optional<int64_t> envelopeCode) {
  double seconds = std::chrono::duration<double>(latency).count();
  // A negative latency would make the exported sum go down, which a scraper expects only to grow.
  if (seconds < 0) seconds = 0;
  // Bounds are inclusive, as "le" demands: 0.05 s stops at index 3 (bound 0.05), while 301 s
  // passes all 14 bounds and lands in the extra last slot.
  size_t bucket = 0;
  while (bucket < kLatencyBuckets.size() && seconds > kLatencyBuckets[bucket]) bucket++;

  // One lock spans both maps, so a scrape sees a request in both families or in neither.
  std::lock_guard lk(mu_);
  requests_[{std::string(route), std::string(method), status, envelopeCode}]++;
  Histogram& h = latencies_[{std::string(route), std::string(method)}];
  h.counts[bucket]++;
  h.sum += seconds;
  h.count++;
}

std::string HTTPMetrics::Render() const {
  std::string out;
  out +=
      "# HELP orvalo_http_requests_total HTTP requests answered, by route pattern, method, "
      "status and the reply envelope's code.\n"
      "# TYPE orvalo_http_requests_total counter\n";
  std::lock_guard lk(mu_);
  for (const auto& [key, n] : requests_) {
    const auto& [route, method, status, envelopeCode] = key;
    // Without an envelope code the label is left out entirely, not written empty.
    std::string envelope =
        envelopeCode ? fmt::format(",envelope_code=\"{}\"", *envelopeCode) : std::string();
    out +=
        fmt::format("orvalo_http_requests_total{{route=\"{}\",method=\"{}\",code=\"{}\"{}}} {}\n",
                    PrometheusLabelValue(route), PrometheusLabelValue(method), status, envelope, n);
  }
  out +=
      "# HELP orvalo_http_request_duration_seconds Time from a request's arrival to its reply, "
      "by route pattern and method.\n"
      "# TYPE orvalo_http_request_duration_seconds histogram\n";
  for (const auto& [key, h] : latencies_) {
    std::string labels = fmt::format("route=\"{}\",method=\"{}\"", PrometheusLabelValue(key.first),
                                     PrometheusLabelValue(key.second));
    // Running total over the buckets: counts 2, 0, 1 are written as 2, 2, 3.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kLatencyBuckets.size(); i++) {
      cumulative += h.counts[i];
      out += fmt::format("orvalo_http_request_duration_seconds_bucket{{{},le=\"{}\"}} {}\n", labels,
                         PrometheusNumber(kLatencyBuckets[i]), cumulative);
    }
    // Adding the overflow slot makes this equal h.count, since Observe raises one bucket and the
    // count together.
    cumulative += h.counts.back();
    out += fmt::format("orvalo_http_request_duration_seconds_bucket{{{},le=\"+Inf\"}} {}\n", labels,
                       cumulative);
    out += fmt::format("orvalo_http_request_duration_seconds_sum{{{}}} {}\n", labels,
                       PrometheusNumber(h.sum));
    out += fmt::format("orvalo_http_request_duration_seconds_count{{{}}} {}\n", labels, h.count);
  }
  out += fmt::format(
      "# HELP orvalo_http_requests_threads_busy_total Requests answered 503 because every "
      "request thread was busy.\n"
      "# TYPE orvalo_http_requests_threads_busy_total counter\n"
      "orvalo_http_requests_threads_busy_total {}\n"
      "# HELP orvalo_http_access_lines_dropped_total Access lines dropped because standard "
      "output could not keep up.\n"
      "# TYPE orvalo_http_access_lines_dropped_total counter\n"
      "orvalo_http_access_lines_dropped_total {}\n",
      threadsBusy_.load(), accessLinesDropped_.load());
  return out;
}

}  // namespace orvalo
