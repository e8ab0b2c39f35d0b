// The Idempotency-Key request header of the submission routes: its form, the digest that
// tells whether a request sent again is the same request, and how a key is shown in lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/reply.h"
#include "models/api.h"

namespace orvalo {

inline constexpr const char* kIdempotencyKeyHeader = "Idempotency-Key";
inline constexpr const char* kIdempotentReplayedHeader = "Idempotent-Replayed";
inline constexpr size_t kMaxIdempotencyKey = 255;

// Why `key` is not a valid key (1 to 255 visible ASCII characters), or empty text.
std::string IdempotencyKeyProblem(std::string_view key);

// The SHA-256 (hex) of the submission as read, in its canonical JSON form (members in
// declared order, no blanks), its credentials masked: two bodies that differ only in member
// order, spacing or members the submission does not read have the same digest. The
// credentials (git password, ssh key, those in an address) are left out because the digest
// is stored beside the key: it must not let a reader of the table test guesses of them. A
// request sent again with other credentials is the same request.
std::string RequestDigest(const InferenceSubmitTaskRequest& request);

// The key as printed lines show it: never the key itself (a caller may use a secret-like
// value), but the start of its digest, "key-sha256:0123456789ab".
std::string KeyInLines(std::string_view key);

// The envelope refusal about a key: HTTP status and "code" `status`, the message given.
HTTPReply KeyRefusal(int status, const std::string& message);

// `reply` marked as the replay of an earlier request's outcome.
HTTPReply Replayed(HTTPReply reply);

}  // namespace orvalo
