/*
 * Works out the numbers the server runs under, from the process's descriptor limit and from
 * environment text. RaiseDescriptorLimit() yields a figure that ConnectionCap() can split between
 * client connections and a reserve. The two readers hand their text to ReadBoundedInteger() and
 * stop at its first error.
 */
#include "http/serve_limits.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <string_view>

namespace orvalo {

size_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // lim takes the new value only once the kernel has accepted it, so a refusal returns the old
    // soft limit.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // RLIM_INFINITY is a marker, not a count; 1048576 stands in so that a quarter of it makes sense.
  if (lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<size_t>(lim.rlim_cur);
}

size_t ConnectionCap(size_t descriptorLimit) {
  const size_t reserve = std::max<size_t>(128, descriptorLimit / 4);
  // Also keeps the unsigned subtraction from wrapping: a limit of 100 has a reserve of 128 and
  // gives 16, while 1024 gives 1024 - 256 = 768.
  if (descriptorLimit <= reserve + 16) return 16;
  return descriptorLimit - reserve;
}

Result<size_t> ParseSyncLimit(const char* value) {
  auto n = ReadBoundedInteger(kSyncLimitSetting, value);
  if (!n) return Fail(n.error());
  return static_cast<size_t>(*n);
}

Result<ConnectionLimits> ReadConnectionLimits(const std::function<const char*(const char*)>& lookup,
                                              uint64_t maxBodyBytes) {
  ConnectionLimits limits{};
  struct Deadline {
    const BoundedInteger& spec;
    Duration* out;
  };
  for (const Deadline& d : {Deadline{kHeaderTimeoutEnv, &limits.headerTimeout},
                            Deadline{kBodyTimeoutEnv, &limits.bodyTimeout},
                            Deadline{kIdleTimeoutEnv, &limits.idleTimeout}}) {
    auto seconds = ReadBoundedInteger(d.spec, lookup(d.spec.name));
    if (!seconds) return Fail(seconds.error());
    *d.out = std::chrono::seconds(*seconds);
  }
  // Built on each call because two bounds depend on maxBodyBytes: at 100 MiB the default rises
  // from 64 to 100 MiB, so it is not below the minimum.
  const BoundedInteger budget{kBodyBudgetEnv,
                              "budget",
                              "a whole number of bytes",
                              static_cast<int64_t>(maxBodyBytes),
                              static_cast<int64_t>(kMaxBodyBudget),
                              static_cast<int64_t>(std::max(kDefaultBodyBudget, maxBodyBytes))};
  auto bytes = ReadBoundedInteger(budget, lookup(kBodyBudgetEnv));
  if (!bytes) return Fail(bytes.error());
  limits.bodyBudget = static_cast<uint64_t>(*bytes);
  return limits;
}

}  // namespace orvalo
