/*
 * Turns setting texts and the process's descriptor limit into the bounds the server runs under.
 * The setting readers share ReadBoundedInteger, which yields a fallback, a number in range or an
 * error, and they hand that error on rather than continue with a substitute value.
 */
#include "router/serve_limits.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace orvalo {

// Null or empty text returns the fallback as it is, without checking it against min and max.
Result<int64_t> ReadBoundedInteger(const BoundedInteger& spec, const char* value) {
  if (value == nullptr || *value == '\0') return spec.fallback;
  std::string_view text(value);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must use up the whole text: "12x" stops early and " 12" does not start, since
  // from_chars skips no spaces.
  if (ec != std::errc() || end != text.data() + text.size() || n < spec.min || n > spec.max) {
    return Fail(fmt::format("{}: invalid {} \"{}\" ({} from {} to {})", spec.name, spec.what, text,
                            spec.unit, spec.min, spec.max));
  }
  return n;
}

size_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // Updated just on success, so a refused raise still returns the old soft limit.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<size_t>(lim.rlim_cur);
}

size_t ConnectionCap(size_t descriptorLimit) {
  const size_t reserve = std::max<size_t>(128, descriptorLimit / 4);
  // Also keeps the unsigned subtraction below from wrapping. A limit of 1024 reserves 256 and
  // gives 768; 200 reserves 128 and gives 72; 144 or less gives 16.
  if (descriptorLimit <= reserve + 16) return 16;
  return descriptorLimit - reserve;
}

Result<size_t> ParseSyncLimit(const char* value) {
  auto n = ReadBoundedInteger({kSyncLimitEnv, "limit", "a whole number", 1, 100000,
                               static_cast<int64_t>(kDefaultSyncLimit)},
                              value);
  if (!n) return Fail(n.error());
  return static_cast<size_t>(*n);
}

Result<ConnectionLimits> ReadConnectionLimits(const std::function<const char*(const char*)>& getenv,
                                              uint64_t maxBodyBytes) {
  ConnectionLimits limits{};
  struct Deadline {
    const BoundedInteger& spec;
    Duration* out;
  };
  for (const Deadline& d : {Deadline{kHeaderTimeoutEnv, &limits.headerTimeout},
                            Deadline{kBodyTimeoutEnv, &limits.bodyTimeout},
                            Deadline{kIdleTimeoutEnv, &limits.idleTimeout}}) {
    auto seconds = ReadBoundedInteger(d.spec, getenv(d.spec.name));
    if (!seconds) return Fail(seconds.error());
    *d.out = std::chrono::seconds(*seconds);
  }
  // The budget may not be smaller than one body of the greatest size, and the fallback rises with
  // maxBodyBytes for the same reason.
  const BoundedInteger budget{kBodyBudgetEnv,
                              "budget",
                              "a whole number of bytes",
                              static_cast<int64_t>(maxBodyBytes),
                              static_cast<int64_t>(kMaxBodyBudget),
                              static_cast<int64_t>(std::max(kDefaultBodyBudget, maxBodyBytes))};
  auto bytes = ReadBoundedInteger(budget, getenv(kBodyBudgetEnv));
  if (!bytes) return Fail(bytes.error());
  limits.bodyBudget = static_cast<uint64_t>(*bytes);
  return limits;
}

}  // namespace orvalo
