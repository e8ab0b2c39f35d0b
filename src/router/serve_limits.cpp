#include "router/serve_limits.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace orvalo {

size_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<size_t>(lim.rlim_cur);
}

size_t ConnectionCap(size_t descriptorLimit) {
  const size_t reserve = std::max<size_t>(128, descriptorLimit / 4);
  if (descriptorLimit <= reserve + 16) return 16;
  return descriptorLimit - reserve;
}

Result<size_t> ParseSyncLimit(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultSyncLimit;
  std::string_view text(value);
  long long n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 100000) {
    return Fail(fmt::format("{}: invalid limit \"{}\" (a whole number from 1 to 100000)",
                            kSyncLimitEnv, text));
  }
  return static_cast<size_t>(n);
}

}  // namespace orvalo
