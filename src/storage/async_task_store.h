// The store of asynchronous inference tasks: one row per task in the MySQL table
// `inference_async_task` (definition: schema/inference_async_task.sql; kAsyncTaskTableSQL
// is the same statement without its comments and final ';').
//
// The table is also the queue that the server replicas share. Beside the task's own
// columns (status, progress, request, cluster, job set, error, result, times), a row
// carries the bookkeeping of the worker that holds it:
//   claim_owner       the replica holding the row (a running claim, or a PENDING task whose
//                     credentials only that replica knows); NULL when nobody holds it
//   claim_token       the current claim; every write of a worker names it, so a worker
//                     whose claim was taken over cannot overwrite the new owner's writes
//   claim_expires_at  end of the lease, on the database clock; renewed by the holder
//   claim_attempt     how many times the task was claimed to run
//   claim_stage       "preparing", or "submitting" from just before the job-set submission
//   claim_detail      what is known of a submission in flight (bindings, cluster)
//   secret_holder     the replica whose memory holds the request's clear credentials, when
//                     the stored copy masks some; NULL when any replica can run the task
//   queued_at         insert time to the microsecond: the queue's order within a second
//   idempotency_key   the caller's Idempotency-Key, unique among the rows (NULL: none, or
//                     kept past its time and let go); idempotency_digest is the SHA-256 of
//                     the request it came with, idempotency_expires_at when it is let go
//   cancel_requested  1 once a cancellation was asked of a RUNNING task: its holder ends it
//                     CANCELLED (it sees the flag at its next heartbeat), and a claim that
//                     finds the row ends it CANCELLED instead of running it
// The status, progress and other task columns keep their meaning for any reader.
//
// The store only runs statements: it knows nothing of threads, leases' timing or of what a
// claimed task does; the scheduler (service/inference) decides that.
//
// Thread-safety: implementations may be called from any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/api.h"
#include "storage/mysql.h"

namespace orvalo {

// The statement that creates the table when it does not exist.
extern const std::string_view kAsyncTaskTableSQL;

// A task's row as the status query reads it; NULL texts read as empty, except the result,
// which is absent when NULL.
struct AsyncTaskRow {
  std::string status;
  std::string progress;
  std::string jobSetID;
  std::string error;
  std::optional<std::string> resultJSON;
};

// The statuses a task ends in.
inline constexpr const char* kStatusCompleted = "COMPLETED";
inline constexpr const char* kStatusFailed = "FAILED";
inline constexpr const char* kStatusCancelled = "CANCELLED";
inline constexpr const char* kProgressCancelled = "已取消";
// Every status a task can have, in the order of its life.
inline constexpr std::array<const char*, 5> kAsyncTaskStatuses = {"PENDING", "RUNNING",
                                                                  "COMPLETED", "FAILED",
                                                                  "CANCELLED"};

// The claim stages.
inline constexpr const char* kStagePreparing = "preparing";
inline constexpr const char* kStageSubmitting = "submitting";

// A row a claim found: a PENDING task nobody holds (or held by the claiming replica, or
// whose holder's lease ran out), or a RUNNING task whose lease ran out.
struct AsyncTaskClaimCandidate {
  std::string taskID;
  std::string status;  // "PENDING" or "RUNNING"
  std::string clusterID;
  std::string requestJSON;   // the stored (masked) request
  std::string owner;         // the replica that held it, or empty
  std::string stage;         // the stage its last holder reached, or empty
  std::string detail;        // what its last holder recorded about a submission in flight
  std::string secretHolder;  // the replica holding its clear credentials, or empty
  int64_t attempts = 0;      // claims to run so far
  bool cancelRequested = false;
};

// What the claiming transaction makes of a candidate.
struct AsyncTaskClaimDecision {
  bool run = true;  // true: RUNNING under the new claim; false: ended at once, as `status`
  std::string status = kStatusFailed;  // with run == false: FAILED or CANCELLED
  std::string progress;                // with run == false
  std::string error;     // with run == false
};

// A claim that was made: the candidate as found, and the decision taken on it.
struct AsyncTaskClaim {
  AsyncTaskClaimCandidate task;
  AsyncTaskClaimDecision decision;
};

// Who inserts a task whose credentials only this replica knows: the row is held by it
// (claim_owner and secret_holder) with a lease it renews (RenewHeld).
struct AsyncTaskHolder {
  std::string owner;
  int leaseSeconds = 60;
};

// A submission's Idempotency-Key: the key, the digest of its request and how long the key
// is kept from the insert.
struct IdempotencyClaim {
  std::string key;
  std::string digest;
  int ttlSeconds = 86400;
};

// What an insert under an Idempotency-Key came to: the row inserted now (created), or the
// row that already holds the key, and whether it was made from the same request (digest).
struct AsyncTaskKeyedInsert {
  std::string taskID;
  bool created = false;
  bool sameRequest = true;
};

// What a cancellation found and did.
struct AsyncTaskCancelOutcome {
  enum Kind {
    kUnknown,    // no such task
    kCancelled,  // it was PENDING: CANCELLED now
    kRequested,  // it is RUNNING: cancel_requested is set for its holder
    kAlready,    // it was CANCELLED before
    kFinished,   // COMPLETED or FAILED: nothing changed
  };
  Kind kind = kUnknown;
  std::string status;  // the status found
  std::string owner;   // with kRequested: the replica holding it (empty once its lease ran out)
  std::string stage;   // with kRequested: the stage it reached
};

class AsyncTaskStore {
 public:
  virtual ~AsyncTaskStore() = default;

  // Inserts the task's row as "PENDING", "已接收". The stored request copy has the
  // code record's git password, SSH key and any credentials in its git URL masked.
  // With `holder`, the row is held by that replica (see AsyncTaskHolder).
  [[nodiscard]] virtual Status Insert(const ContextPtr& ctx, const std::string& taskID,
                                      const InferenceSubmitTaskRequest& request,
                                      const std::string& clusterID,
                                      const std::optional<AsyncTaskHolder>& holder) = 0;
  [[nodiscard]] Status Insert(const ContextPtr& ctx, const std::string& taskID,
                              const InferenceSubmitTaskRequest& request,
                              const std::string& clusterID) {
    return Insert(ctx, taskID, request, clusterID, std::nullopt);
  }

  // Insert under an Idempotency-Key: first lets go of the key when the row holding it is
  // past its time, then inserts; when another row holds the key, nothing is inserted and
  // that row is named. One row per key however many replicas insert it at once.
  [[nodiscard]] virtual Result<AsyncTaskKeyedInsert> InsertKeyed(
      const ContextPtr& ctx, const std::string& taskID, const InferenceSubmitTaskRequest& request,
      const std::string& clusterID, const std::optional<AsyncTaskHolder>& holder,
      const IdempotencyClaim& key) = 0;

  // Cancels a task in one transaction: a PENDING one becomes CANCELLED ("已取消") and is let
  // go (no claim finds it again); a RUNNING one gets cancel_requested for its holder and
  // the progress "正在取消" until it ends.
  [[nodiscard]] virtual Result<AsyncTaskCancelOutcome> Cancel(const ContextPtr& ctx,
                                                              const std::string& taskID) = 0;
  // The RUNNING tasks `owner` holds whose cancellation was asked.
  [[nodiscard]] virtual Result<std::vector<std::string>> CancelsAsked(
      const ContextPtr& ctx, const std::string& owner) = 0;

  // Sets status, progress, job set id and error; the result only when given (std::nullopt
  // keeps the stored one). An unknown task id changes nothing and is no error. Carries no
  // claim: for tools and tests; workers use UpdateClaimed.
  [[nodiscard]] virtual Status Update(const ContextPtr& ctx, const std::string& taskID,
                                      const std::string& status, const std::string& progress,
                                      const std::string& jobSetID, const std::string& errMsg,
                                      const std::optional<std::string>& resultJSON) = 0;

  // The task's row, or std::nullopt when there is none. A NULL status is an error.
  [[nodiscard]] virtual Result<std::optional<AsyncTaskRow>> Get(const ContextPtr& ctx,
                                                                const std::string& taskID) = 0;

  // In one transaction: finds the oldest claimable row that no other transaction has
  // locked (RUNNING rows with an expired lease first, then PENDING rows in queue order),
  // asks `decide`, and either claims it for `owner` under `token` with a lease of
  // `leaseSeconds` (RUNNING, "开始处理", stage "preparing", attempt + 1) or ends it with the
  // decision's status, progress and error. std::nullopt when no row is claimable.
  // `decide` runs inside the transaction and must not touch the store.
  [[nodiscard]] virtual Result<std::optional<AsyncTaskClaim>> Claim(
      const ContextPtr& ctx, const std::string& owner, const std::string& token, int leaseSeconds,
      const std::function<AsyncTaskClaimDecision(const AsyncTaskClaimCandidate&)>& decide) = 0;

  // The writes of a claim holder. Each names the claim and changes the row only while the
  // claim is still the row's own: false (and nothing written) when it was taken over.

  // Update under the claim; a final status (COMPLETED, FAILED, CANCELLED) also lets go of
  // the row.
  [[nodiscard]] virtual Result<bool> UpdateClaimed(
      const ContextPtr& ctx, const std::string& taskID, const std::string& token,
      const std::string& status, const std::string& progress, const std::string& jobSetID,
      const std::string& errMsg, const std::optional<std::string>& resultJSON) = 0;
  // Records the stage reached (and what is known about it), renewing the lease.
  [[nodiscard]] virtual Result<bool> SetStage(const ContextPtr& ctx, const std::string& taskID,
                                              const std::string& token, const std::string& stage,
                                              const std::string& detail, int leaseSeconds) = 0;
  // Extends the lease to `leaseSeconds` from now (database clock).
  [[nodiscard]] virtual Result<bool> RenewLease(const ContextPtr& ctx, const std::string& taskID,
                                                const std::string& token, int leaseSeconds) = 0;
  // Gives the row back to the queue: "PENDING", "已接收", nobody holding it, the attempt
  // not counted. Only for a task whose job set was not being submitted.
  [[nodiscard]] virtual Result<bool> Release(const ContextPtr& ctx, const std::string& taskID,
                                             const std::string& token) = 0;

  // Extends the lease of every PENDING row `owner` holds for its credentials.
  [[nodiscard]] virtual Status RenewHeld(const ContextPtr& ctx, const std::string& owner,
                                         int leaseSeconds) = 0;
  // Of `taskIDs`, those whose row has ended (COMPLETED, FAILED or CANCELLED). Ids without a
  // row are not among them.
  [[nodiscard]] virtual Result<std::vector<std::string>> Ended(
      const ContextPtr& ctx, const std::vector<std::string>& taskIDs) = 0;
  // Ends FAILED (progress, error) every PENDING row `owner` holds for its credentials; the
  // task ids so ended.
  [[nodiscard]] virtual Result<std::vector<std::string>> FailHeld(const ContextPtr& ctx,
                                                                  const std::string& owner,
                                                                  const std::string& progress,
                                                                  const std::string& errMsg) = 0;

  // What the service's probes read (readiness, the task gauges).

  // Checks that the store's database answers.
  [[nodiscard]] virtual Status Ping(const ContextPtr& ctx) = 0;
  // The number of tasks per status, read with one grouped query (a NULL status counts
  // under ""); empty when the table has no rows. The database's error otherwise.
  [[nodiscard]] virtual Result<std::map<std::string, int64_t>> CountByStatus(
      const ContextPtr& ctx) = 0;
  // How long the oldest PENDING task has waited, in whole seconds by the database's clock
  // (the one its creation time was written with); 0 when none is pending.
  [[nodiscard]] virtual Result<int64_t> OldestPendingSeconds(const ContextPtr& ctx) = 0;
};

// The store over a MySQL pool. Creates the table when it does not exist and adds the claim,
// idempotency and cancellation columns and their indexes to a table made before they existed (idempotent; several
// replicas may start at once). An error that says so when it cannot (for instance for a
// user without the CREATE or ALTER privilege).
[[nodiscard]] Result<std::shared_ptr<AsyncTaskStore>> NewMySQLAsyncTaskStore(
    std::shared_ptr<MySQL> db);

}  // namespace orvalo
