#include "base/metrics.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>

namespace orvalo {
namespace {

std::atomic<uint64_t> platformOK{0};
std::atomic<uint64_t> platformHTTPError{0};
std::atomic<uint64_t> platformTransportError{0};

}  // namespace

void CountPlatformExchange(PlatformOutcome outcome) noexcept {
  switch (outcome) {
    case PlatformOutcome::kOk:
      platformOK.fetch_add(1, std::memory_order_relaxed);
      break;
    case PlatformOutcome::kHTTPError:
      platformHTTPError.fetch_add(1, std::memory_order_relaxed);
      break;
    case PlatformOutcome::kTransportError:
      platformTransportError.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

PlatformExchangeCounts PlatformExchanges() noexcept {
  return PlatformExchangeCounts{platformOK.load(std::memory_order_relaxed),
                                platformHTTPError.load(std::memory_order_relaxed),
                                platformTransportError.load(std::memory_order_relaxed)};
}

std::string PrometheusLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string PrometheusNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

}  // namespace orvalo
