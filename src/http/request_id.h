// The id of each request the HTTP server answers: sent back in "X-Request-Id" and carried
// by every JSON line printed while the request is served (base/log_line.h).
//
// A caller that sends its own id (a gateway, a client tracing its calls) gets it back when
// it is safe to print: 1 to 128 characters, each a letter, a digit or one of "-_.:". Any
// other value (a space, a quote, a control byte, too long) could forge or break a log line
// and is replaced by a new id, as is a missing one.
//
// Thread-safety: all functions may be called from any thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvalo {

inline constexpr std::string_view kRequestIDHeader = "X-Request-Id";
inline constexpr size_t kMaxRequestIDLength = 128;

// Whether a caller's id is kept as it is.
[[nodiscard]] bool IsSafeRequestID(std::string_view id);

// A new id: 16 lowercase hex digits, random.
[[nodiscard]] std::string NewRequestID();

// The caller's id when it is safe, else a new one.
[[nodiscard]] std::string RequestIDFor(std::string_view given);

}  // namespace orvalo
