// The Idempotency-Keys of synchronous submissions: which key a submission came with, the
// digest of its request, whether it still runs and, once it has ended, the reply it gave.
// A key is kept for a fixed time from its first use (ORVALO_IDEMPOTENCY_TTL) and then let
// go, so that it can name a new submission.
//
// With a database, the keys live in the table `inference_submission_key` that every replica
// shares (created at start when missing), so that a key sent to two replicas runs once.
// Without one, they live in this process's memory.
//
// A submission whose process ended while it ran keeps its key "running" until the key's
// time is over.
//
// Thread-safety: implementations may be called from any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "storage/mysql.h"

namespace orvalo {

// What starting a submission under a key found.
struct SubmissionKeyStart {
  enum Kind {
    kStarted,    // the key is new (or was let go): this submission runs under it
    kRunning,    // a submission with this key and request still runs
    kFinished,   // a submission with this key and request ended with `reply`
    kOtherBody,  // the key came with another request
  };
  Kind kind = kStarted;
  std::string reply;  // with kFinished: the reply's body
};

class SubmissionKeys {
 public:
  virtual ~SubmissionKeys() = default;

  // Starts the submission of `route` under `key` whose request has `digest`.
  [[nodiscard]] virtual Result<SubmissionKeyStart> Start(const ContextPtr& ctx,
                                                         const std::string& route,
                                                         const std::string& key,
                                                         const std::string& digest) = 0;
  // Stores the reply of a submission started under `key`.
  [[nodiscard]] virtual Status Finish(const ContextPtr& ctx, const std::string& route,
                                      const std::string& key, const std::string& reply) = 0;
  // Lets go of the key of a submission that ended before anything was attempted (a failed
  // login), so that sending it again runs it.
  [[nodiscard]] virtual Status Forget(const ContextPtr& ctx, const std::string& route,
                                      const std::string& key) = 0;
};

// The keys in the shared table (created when missing); an error when it cannot be created.
[[nodiscard]] Result<std::shared_ptr<SubmissionKeys>> NewMySQLSubmissionKeys(
    std::shared_ptr<MySQL> db, int ttlSeconds);

// The keys in this process's memory, timed by `now` (default: the steady clock).
std::shared_ptr<SubmissionKeys> NewMemorySubmissionKeys(
    int ttlSeconds, std::function<std::chrono::steady_clock::time_point()> now = nullptr);

}  // namespace orvalo
