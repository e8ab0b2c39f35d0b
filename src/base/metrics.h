// Process-wide counters that any layer may bump, and the text helpers of the Prometheus
// exposition format (version 0.0.4) used by the service's /metrics page.
//
// Thread-safety: every function may be called from any thread at once; the counters are
// lock-free atomics that live for the whole process and never reset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvalo {

// How one exchange with the platform ended: a reply the caller accepts (`kOk`), a reply
// refused for its HTTP status (`kHTTPError`), or no usable reply at all (`kTransportError`:
// connection, time-out, broken transfer).
enum class PlatformOutcome { kOk, kHTTPError, kTransportError };

void CountPlatformExchange(PlatformOutcome outcome) noexcept;

struct PlatformExchangeCounts {
  uint64_t ok = 0;
  uint64_t httpError = 0;
  uint64_t transportError = 0;
};

// The counts so far (each read atomically; together only approximately a snapshot).
PlatformExchangeCounts PlatformExchanges() noexcept;

// The label value escaped for the exposition format: backslash, double quote and line
// feed become \\, \" and \n.
std::string PrometheusLabelValue(std::string_view value);

// A sample value: integers without a fraction, other values in their shortest exact form,
// "+Inf"/"-Inf"/"NaN" for the special values.
std::string PrometheusNumber(double value);

}  // namespace orvalo
