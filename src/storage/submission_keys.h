// The Idempotency-Keys of synchronous submissions: which key a submission came with, the
// digest of its request, whether it still runs and, once it has ended, the reply it gave.
// A key is kept for a fixed time from its first use (ORVALO_IDEMPOTENCY_TTL) and then let
// go, so that it can name a new submission.
//
// With a database, the keys live in the table `inference_submission_key` that every replica
// shares (created at start when missing, columns of this version added in place to an
// older one), so that a key sent to two replicas runs once. A running key records the
// replica that runs it (owner and a token of this run), how far it got (stage "preparing",
// or "submitting" from just before its job set is sent, with what was made) and a lease
// that the owner renews every third of it. Once the lease has lapsed (the owner died or
// froze), the next request with the key learns what became of it:
//   - the reply recorded, when there is one: that reply (the job set's id);
//   - stage "preparing": nothing was sent; that request gets a failure naming the stage
//     and the key is let go, so that the next send with it runs the submission;
//   - stage "submitting": the job set may exist; the failure saying so (with the bindings)
//     is recorded as the key's reply, and the key is kept: never a second submission.
// An owner whose key was settled so cannot send its job set any more (Submitting answers
// false); one that did send it still records its true reply (Finish).
// Without a database, the keys live in this process's memory (nothing lapses).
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

// What is known of a submission whose owner stopped renewing its lease.
struct LapsedSubmission {
  std::string owner;   // the replica that ran it
  std::string stage;   // "preparing" or "submitting"
  std::string detail;  // with "submitting": what was made (cluster, bindings)
};

// The reply body given for a lapsed submission (the service's failure envelope).
using LapsedReply = std::function<std::string(const LapsedSubmission&)>;

// What starting a submission under a key found.
struct SubmissionKeyStart {
  enum Kind {
    kStarted,    // the key is new (or was let go): this submission runs under it
    kRunning,    // a submission with this key and request still runs
    kFinished,   // a submission with this key and request ended with `reply`
    kOtherBody,  // the key came with another request
    kLapsed,     // its owner died: answer `reply` (the key freed, or kept when `kept`)
  };
  Kind kind = kStarted;
  std::string reply;        // with kFinished and kLapsed: the reply's body
  std::string token;        // with kStarted: names this run in the calls below
  bool kept = false;        // with kLapsed: the key keeps `reply` (the job set may exist)
  LapsedSubmission lapsed;  // with kLapsed
};

class SubmissionKeys {
 public:
  virtual ~SubmissionKeys() = default;

  // Starts the submission of `route` under `key` whose request has `digest`. A key whose
  // owner's lease lapsed is settled (see the header comment) with `lapsedReply`'s body.
  [[nodiscard]] virtual Result<SubmissionKeyStart> Start(const ContextPtr& ctx,
                                                         const std::string& route,
                                                         const std::string& key,
                                                         const std::string& digest,
                                                         const LapsedReply& lapsedReply) = 0;
  // Records, right before the job set is sent, that it is being sent and what was made
  // (`detail`). False when the key is no longer this run's: nothing may be sent then.
  [[nodiscard]] virtual Result<bool> Submitting(const ContextPtr& ctx, const std::string& route,
                                                const std::string& key, const std::string& token,
                                                const std::string& detail) = 0;
  // Stores the reply of the run `token` started under `key`.
  [[nodiscard]] virtual Status Finish(const ContextPtr& ctx, const std::string& route,
                                      const std::string& key, const std::string& token,
                                      const std::string& reply) = 0;
  // Lets go of the key of a run that ended before anything was attempted (a failed login),
  // so that sending it again runs it.
  [[nodiscard]] virtual Status Forget(const ContextPtr& ctx, const std::string& route,
                                      const std::string& key, const std::string& token) = 0;
};

// The keys in the shared table (created or completed when needed); an error when it
// cannot be. `owner` names this replica in the rows it runs, renewed every third of
// `leaseSeconds` while they run.
[[nodiscard]] Result<std::shared_ptr<SubmissionKeys>> NewMySQLSubmissionKeys(
    std::shared_ptr<MySQL> db, int ttlSeconds, std::string owner, int leaseSeconds);

// The keys in this process's memory, timed by `now` (default: the steady clock).
std::shared_ptr<SubmissionKeys> NewMemorySubmissionKeys(
    int ttlSeconds, std::function<std::chrono::steady_clock::time_point()> now = nullptr);

}  // namespace orvalo
