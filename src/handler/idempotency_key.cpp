/*
 * Judges a caller's key, digests the request it came with, and shapes the replies that refuse or
 * replay a submission, keeping no state between calls.
 */
#include "handler/idempotency_key.h"

#include "base/sha256.h"

namespace orvalo {

std::string IdempotencyKeyProblem(std::string_view key) {
  if (key.empty() || key.size() > kMaxIdempotencyKey) {
    return "Idempotency-Key: must be 1 to 255 visible ASCII characters";
  }
  for (char c : key) {
    // Bytes above 127 fail whether char is signed (negative, below '!') or unsigned (above '~').
    if (c < '!' || c > '~') return "Idempotency-Key: must be 1 to 255 visible ASCII characters";
  }
  return "";
}

std::string RequestDigest(const InferenceSubmitTaskRequest& request) {
  return Sha256Hex(ToJsonText(Masked(request)));
}

std::string KeyInLines(std::string_view key) { return "key-sha256:" + Sha256Hex(key).substr(0, 12); }

HTTPReply KeyRefusal(int status, const std::string& message) {
  return HTTPReply{status, kJSONContentType, ToJsonText(ErrorResponse(status, message)), status};
}

HTTPReply Replayed(HTTPReply reply) {
  // Appended, so headers already on the reply stay.
  reply.headers.emplace_back(kIdempotentReplayedHeader, "true");
  return reply;
}

}  // namespace orvalo
