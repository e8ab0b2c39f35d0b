// Limits the `server` command sets up before it serves: the descriptor limit, the cap on
// open connections derived from it, and the limit on synchronous work at once.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace orvalo {

inline constexpr const char* kSyncLimitEnv = "ORVALO_SYNC_LIMIT";
inline constexpr size_t kDefaultSyncLimit = 64;

// Raises the soft limit on open descriptors to the hard one (a failure leaves it as it
// was); the soft limit in effect afterwards.
size_t RaiseDescriptorLimit();

// The open connections allowed under a descriptor limit: the rest is kept for what the
// requests themselves open (database connections, platform connections, git's pipes,
// files), at least 128 descriptors or a quarter of the limit.
size_t ConnectionCap(size_t descriptorLimit);

// The synchronous-work limit from the text of kSyncLimitEnv: null or empty gives the
// default; otherwise a whole number from 1 to 100000, else an error naming the value.
[[nodiscard]] Result<size_t> ParseSyncLimit(const char* value);

}  // namespace orvalo
