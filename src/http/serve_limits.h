// Limits the `server` command sets up before it serves: the descriptor limit, the cap on
// open connections derived from it, the limit on synchronous work at once, the deadlines of
// every connection and the memory all request bodies may hold together.
//
// Every number comes from the environment through one reader, ReadBoundedInteger(): unset
// or empty gives the default, anything but a whole number inside the range is an error
// that names the variable, the value and the range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/bounded_integer.h"
#include "base/duration.h"
#include "base/error.h"

namespace orvalo {

inline constexpr const char* kSyncLimitEnv = "ORVALO_SYNC_LIMIT";
inline constexpr size_t kDefaultSyncLimit = 64;
inline constexpr BoundedInteger kSyncLimitSetting{
    kSyncLimitEnv, "limit", "a whole number", 1, 100000, kDefaultSyncLimit};

// Request threads at once (every route but the inline ones: the liveness probe never needs
// one); past it a request is answered 503 with "Retry-After". Room for the synchronous
// limit's long requests and as many short ones again.
inline constexpr const char* kRequestThreadsEnv = "ORVALO_REQUEST_THREADS";
inline constexpr size_t kDefaultRequestThreads = 256;
inline constexpr BoundedInteger kRequestThreadsSetting{
    kRequestThreadsEnv, "limit", "a whole number", 1, 10000, kDefaultRequestThreads};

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

// The deadlines of every connection and the budget of the request bodies held at once.
inline constexpr BoundedInteger kHeaderTimeoutEnv{
    "ORVALO_HEADER_TIMEOUT", "deadline", "whole seconds", 1, 3600, 10};
inline constexpr BoundedInteger kBodyTimeoutEnv{
    "ORVALO_BODY_TIMEOUT", "deadline", "whole seconds", 1, 3600, 60};
inline constexpr BoundedInteger kIdleTimeoutEnv{
    "ORVALO_IDLE_TIMEOUT", "deadline", "whole seconds", 1, 3600, 60};
inline constexpr const char* kBodyBudgetEnv = "ORVALO_BODY_BUDGET";
inline constexpr uint64_t kDefaultBodyBudget = 64u << 20;
// The largest budget accepted (1 TiB): a larger number is a typing mistake.
inline constexpr uint64_t kMaxBodyBudget = uint64_t{1} << 40;

struct ConnectionLimits {
  Duration headerTimeout;  // the request head must have arrived within this
  Duration bodyTimeout;    // each body must have arrived within this after its head
  Duration idleTimeout;    // a kept-alive connection without a request is closed after this
  uint64_t bodyBudget;     // bytes of request bodies held at once, over all connections
};

// The settings above from the environment (`lookup` gives a variable's value; null: unset). The
// budget must be at least `maxBodyBytes`, the largest body one request may have, so that
// every acceptable request can be served. The first invalid value is the error.
[[nodiscard]] Result<ConnectionLimits> ReadConnectionLimits(
    const std::function<const char*(const char*)>& lookup, uint64_t maxBodyBytes);

}  // namespace orvalo
