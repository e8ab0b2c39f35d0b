/*
 * Keeps the inference tasks in one MySQL table that several replicas share as a queue. A row
 * starts PENDING, optionally held by the replica that inserted it; Claim makes it RUNNING under an
 * owner, a fresh token and a lease, and a final write or a cancellation ends it. Writes by the
 * worker carry the token, so a worker whose row was claimed again changes nothing and learns so
 * from a false result. Leases are set and compared with the database's clock, so the replicas' own
 * clocks need not agree. NewMySQLAsyncTaskStore prepares the table before the store is handed out.
 */
#include "storage/async_task_store.h"

#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "storage/table_columns.h"

namespace orvalo {

// The columns from claim_owner on also stand in kAddedColumns, and the two secondary indexes in
// kAddedIndexes; a change here must be made there too, or older tables will differ. The unique
// index admits many rows with a NULL idempotency_key, so tasks without a key do not collide. The
// ascii_bin collation compares keys by case. created_at has whole seconds, so queued_at with its
// microseconds orders tasks of the same second.
const std::string_view kAsyncTaskTableSQL =
    "CREATE TABLE IF NOT EXISTS inference_async_task (\n"
    "  task_id          VARCHAR(64)  NOT NULL,\n"
    "  status           VARCHAR(16)  NOT NULL,\n"
    "  progress         VARCHAR(255) NULL,\n"
    "  request_json     LONGTEXT     NULL,\n"
    "  cluster_id       TEXT         NULL,\n"
    "  job_set_id       TEXT         NULL,\n"
    "  error            LONGTEXT     NULL,\n"
    "  result_json      LONGTEXT     NULL,\n"
    "  created_at       DATETIME     NOT NULL,\n"
    "  updated_at       DATETIME     NOT NULL,\n"
    "  claim_owner      VARCHAR(64)  NULL,\n"
    "  claim_token      VARCHAR(64)  NULL,\n"
    "  claim_expires_at DATETIME(3)  NULL,\n"
    "  claim_attempt    INT          NOT NULL DEFAULT 0,\n"
    "  claim_stage      VARCHAR(16)  NULL,\n"
    "  claim_detail     TEXT         NULL,\n"
    "  secret_holder    VARCHAR(64)  NULL,\n"
    "  queued_at        DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),\n"
    "  idempotency_key  VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NULL,\n"
    "  idempotency_digest CHAR(64)   NULL,\n"
    "  idempotency_expires_at DATETIME(3) NULL,\n"
    "  cancel_requested TINYINT      NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (task_id),\n"
    "  KEY idx_inference_async_task_queue (status, created_at, queued_at),\n"
    "  UNIQUE KEY uq_inference_async_task_idempotency (idempotency_key)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci\n";

namespace {

// The columns and indexes a table made before the claims (or the idempotency keys and
// cancellation) existed lacks, in the order they are added (storage/table_columns.h).
constexpr AddedColumn kAddedColumns[] = {
    {"claim_owner", "claim_owner VARCHAR(64) NULL"},
    {"claim_token", "claim_token VARCHAR(64) NULL"},
    {"claim_expires_at", "claim_expires_at DATETIME(3) NULL"},
    {"claim_attempt", "claim_attempt INT NOT NULL DEFAULT 0"},
    {"claim_stage", "claim_stage VARCHAR(16) NULL"},
    {"claim_detail", "claim_detail TEXT NULL"},
    {"secret_holder", "secret_holder VARCHAR(64) NULL"},
    {"queued_at", "queued_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)"},
    {"idempotency_key", "idempotency_key VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NULL"},
    {"idempotency_digest", "idempotency_digest CHAR(64) NULL"},
    {"idempotency_expires_at", "idempotency_expires_at DATETIME(3) NULL"},
    {"cancel_requested", "cancel_requested TINYINT NOT NULL DEFAULT 0"},
};
// Both indexes use columns from the list above, so they can be built only after those columns
// exist.
constexpr AddedColumn kAddedIndexes[] = {
    {"idx_inference_async_task_queue",
     "INDEX idx_inference_async_task_queue (status, created_at, queued_at)"},
    {"uq_inference_async_task_idempotency",
     "UNIQUE INDEX uq_inference_async_task_idempotency (idempotency_key)"},
};

// The claim columns stay NULL, so any replica may claim the row at once.
constexpr std::string_view kInsertSQL =
    "\nINSERT INTO inference_async_task\n"
    "  (task_id, status, progress, request_json, cluster_id, created_at, updated_at)\n"
    "VALUES\n"
    "  (?, 'PENDING', '已接收', ?, ?, NOW(), NOW())\n";

// The same insert for a task held by the replica that knows its credentials.
constexpr std::string_view kInsertHeldSQL =
    "\nINSERT INTO inference_async_task\n"
    "  (task_id, status, progress, request_json, cluster_id, created_at, updated_at,\n"
    "   claim_owner, secret_holder, claim_expires_at)\n"
    "VALUES\n"
    "  (?, 'PENDING', '已接收', ?, ?, NOW(), NOW(), ?, ?, NOW(3) + INTERVAL ? SECOND)\n";

// The insert of a task under an Idempotency-Key (held or not: the holder's values NULL).
constexpr std::string_view kInsertKeyedSQL =
    "\nINSERT INTO inference_async_task\n"
    "  (task_id, status, progress, request_json, cluster_id, created_at, updated_at,\n"
    "   claim_owner, secret_holder, claim_expires_at,\n"
    "   idempotency_key, idempotency_digest, idempotency_expires_at)\n"
    "VALUES\n"
    "  (?, 'PENDING', '已接收', ?, ?, NOW(), NOW(), ?, ?,\n"
    "   IF(? IS NULL, NULL, NOW(3) + INTERVAL ? SECOND),\n"
    "   ?, ?, NOW(3) + INTERVAL ? SECOND)\n";

// Lets go of a key whose time is over, so that it can name a new task.
constexpr std::string_view kExpireKeySQL =
    "UPDATE inference_async_task SET idempotency_key = NULL\n"
    "WHERE idempotency_key = ? AND idempotency_expires_at < NOW(3)\n";

// Looks the key up whether or not its time is over; InsertKeyed expires old keys before it comes
// here.
constexpr std::string_view kFindKeySQL =
    "SELECT task_id, COALESCE(idempotency_digest, '') FROM inference_async_task\n"
    "WHERE idempotency_key = ?\n";

// ---- cancellation ----

constexpr std::string_view kCancelLookSQL =
    "SELECT status, COALESCE(claim_owner, ''), COALESCE(claim_stage, ''),\n"
    "       claim_expires_at IS NOT NULL AND claim_expires_at >= NOW(3)\n"
    "FROM inference_async_task WHERE task_id = ? FOR UPDATE\n";

// No worker has a PENDING task, so it can end at once. Clearing the owner and secret_holder also
// ends the hold of the replica that inserted it.
constexpr std::string_view kCancelPendingSQL =
    "\nUPDATE inference_async_task\n"
    "SET status = 'CANCELLED',\n"
    "    progress = '已取消',\n"
    "    job_set_id = '',\n"
    "    error = '',\n"
    "    claim_owner = NULL,\n"
    "    claim_token = NULL,\n"
    "    claim_expires_at = NULL,\n"
    "    claim_stage = NULL,\n"
    "    secret_holder = NULL,\n"
    "    updated_at = NOW()\n"
    "WHERE task_id = ? AND status = 'PENDING'\n";

// The progress says so from now on, until the holder ends the task CANCELLED.
constexpr std::string_view kCancelRunningSQL =
    "UPDATE inference_async_task SET cancel_requested = 1, progress = '正在取消'\n"
    "WHERE task_id = ? AND status = 'RUNNING'";

// The flag stays set after the task ends, so the RUNNING condition keeps finished tasks out of the
// answer.
constexpr std::string_view kCancelsAskedSQL =
    "SELECT task_id FROM inference_async_task\n"
    "WHERE status = 'RUNNING' AND claim_owner = ? AND cancel_requested = 1\n";

// The state columns every write of a task's outcome sets (statements below end it).
#define ORVALO_WRITE_STATE          \
  "\nUPDATE inference_async_task\n" \
  "SET status = ?,\n"               \
  "    progress = ?,\n"             \
  "    job_set_id = ?,\n"           \
  "    error = ?,\n"                \
  "    result_json = COALESCE(?, result_json),\n"

// The claim columns cleared when a holder lets go of a row.
#define ORVALO_LET_GO              \
  "    claim_owner = NULL,\n"      \
  "    claim_token = NULL,\n"      \
  "    claim_expires_at = NULL,\n" \
  "    claim_stage = NULL,\n"      \
  "    secret_holder = NULL,\n"

// Asks for no token, so it writes whoever holds the claim. As in every statement built on the
// shared state columns, a NULL result keeps the stored result_json instead of erasing it.
constexpr std::string_view kUpdateSQL = ORVALO_WRITE_STATE
    "    updated_at = NOW()\n"
    "WHERE task_id = ?\n";

constexpr std::string_view kSelectSQL =
    "\nSELECT status, progress, job_set_id, error, result_json\n"
    "FROM inference_async_task\n"
    "WHERE task_id = ?\n";

// LIMIT 0 reads no row, yet the statement still fails when the table is missing or may not be
// read.
constexpr std::string_view kProbeSQL = "SELECT 1 FROM inference_async_task LIMIT 0";

// ---- the claim ----

#define ORVALO_CLAIM_COLUMNS                                                                   \
  "SELECT task_id, status, COALESCE(cluster_id, ''), COALESCE(request_json, ''),\n"            \
  "       COALESCE(claim_owner, ''), COALESCE(claim_stage, ''), COALESCE(claim_detail, ''),\n" \
  "       COALESCE(secret_holder, ''), claim_attempt, cancel_requested\n"                      \
  "FROM inference_async_task\n"

// A RUNNING row whose holder stopped renewing its lease (or that was left RUNNING by a
// process from before the claims existed).
constexpr std::string_view kClaimExpiredSQL = ORVALO_CLAIM_COLUMNS
    "WHERE status = 'RUNNING' AND (claim_expires_at IS NULL OR claim_expires_at < NOW(3))\n"
    "ORDER BY created_at, queued_at\n"
    "LIMIT 1\n"
    "FOR UPDATE SKIP LOCKED\n";

// The oldest PENDING row that nobody else holds.
constexpr std::string_view kClaimPendingSQL = ORVALO_CLAIM_COLUMNS
    "WHERE status = 'PENDING'\n"
    "  AND (claim_owner IS NULL OR claim_owner = ? OR claim_expires_at IS NULL\n"
    "       OR claim_expires_at < NOW(3))\n"
    "ORDER BY created_at, queued_at\n"
    "LIMIT 1\n"
    "FOR UPDATE SKIP LOCKED\n";

#undef ORVALO_CLAIM_COLUMNS

// The new token replaces any earlier one, which shuts out the writes of a previous worker. The
// stage starts at 'preparing', the one stage in which Release may give the task back.
// cancel_requested and secret_holder are left alone, so a cancellation asked of a lost worker is
// still seen by the next claim.
constexpr std::string_view kClaimRunSQL =
    "\nUPDATE inference_async_task\n"
    "SET status = 'RUNNING',\n"
    "    progress = '开始处理',\n"
    "    job_set_id = '',\n"
    "    error = '',\n"
    "    claim_owner = ?,\n"
    "    claim_token = ?,\n"
    "    claim_expires_at = NOW(3) + INTERVAL ? SECOND,\n"
    "    claim_attempt = claim_attempt + 1,\n"
    "    claim_stage = 'preparing',\n"
    "    claim_detail = NULL,\n"
    "    updated_at = NOW()\n"
    "WHERE task_id = ?\n";

// Ends a row (FAILED or CANCELLED) and lets go of it: the claim's own refusal.
constexpr std::string_view kClaimEndSQL =
    "\nUPDATE inference_async_task\n"
    "SET status = ?,\n"
    "    progress = ?,\n"
    "    job_set_id = '',\n"
    "    error = ?,\n" ORVALO_LET_GO
    "    updated_at = NOW()\n"
    "WHERE task_id = ?\n";

// For writes that do not end the task: the token stays, so the worker can go on writing.
constexpr std::string_view kUpdateClaimedSQL = ORVALO_WRITE_STATE
    "    updated_at = NOW()\n"
    "WHERE task_id = ? AND claim_token = ?\n";

// Sets the outcome and clears the claim in one statement, so no reader sees a finished row that is
// still claimed.
constexpr std::string_view kFinishClaimedSQL = ORVALO_WRITE_STATE ORVALO_LET_GO
    "    updated_at = NOW()\n"
    "WHERE task_id = ? AND claim_token = ?\n";

#undef ORVALO_WRITE_STATE
#undef ORVALO_LET_GO

// Reaching a new stage also extends the lease, so no separate renewal is needed at that moment.
constexpr std::string_view kSetStageSQL =
    "\nUPDATE inference_async_task\n"
    "SET claim_stage = ?,\n"
    "    claim_detail = ?,\n"
    "    claim_expires_at = NOW(3) + INTERVAL ? SECOND\n"
    "WHERE task_id = ? AND claim_token = ? AND status = 'RUNNING'\n";

// Matches by token and not by owner: a replica that claimed the same row twice cannot extend the
// later claim with the earlier token.
constexpr std::string_view kRenewSQL =
    "\nUPDATE inference_async_task\n"
    "SET claim_expires_at = NOW(3) + INTERVAL ? SECOND\n"
    "WHERE task_id = ? AND claim_token = ? AND status = 'RUNNING'\n";

// Puts the row back as if it had not been claimed: the attempt counted by the claim is taken off
// again (3 back to 2, never below 0). Past 'preparing' the row no longer matches and stays with
// its worker. secret_holder is kept, so the next claimer still sees who held the credentials.
constexpr std::string_view kReleaseSQL =
    "\nUPDATE inference_async_task\n"
    "SET status = 'PENDING',\n"
    "    progress = '已接收',\n"
    "    job_set_id = '',\n"
    "    error = '',\n"
    "    claim_owner = NULL,\n"
    "    claim_token = NULL,\n"
    "    claim_expires_at = NULL,\n"
    "    claim_attempt = GREATEST(claim_attempt - 1, 0),\n"
    "    claim_stage = NULL,\n"
    "    claim_detail = NULL,\n"
    "    updated_at = NOW()\n"
    "WHERE task_id = ? AND claim_token = ? AND status = 'RUNNING'\n"
    "  AND claim_stage = 'preparing'\n";

// Whether the claim is still the row's own (an update that changed nothing because the
// values were already stored also reports no rows).
constexpr std::string_view kStillClaimedSQL =
    "SELECT 1 FROM inference_async_task WHERE task_id = ? AND claim_token = ?";

// One row: the per-status counts as a JSON object (NULL when the table is empty).
constexpr std::string_view kCountByStatusSQL =
    "SELECT JSON_OBJECTAGG(s, n) FROM (SELECT COALESCE(status, '') AS s, COUNT(*) AS n "
    "FROM inference_async_task GROUP BY COALESCE(status, '')) AS g";

// Served by the queue index (status, created_at, ...).
constexpr std::string_view kOldestPendingSQL =
    "SELECT COALESCE(TIMESTAMPDIFF(SECOND, MIN(created_at), NOW()), 0) "
    "FROM inference_async_task WHERE status = 'PENDING'";

// A held row has an owner but no token, since tokens are given only by Claim. One statement
// extends the lease of all the rows the owner holds.
constexpr std::string_view kRenewHeldSQL =
    "\nUPDATE inference_async_task\n"
    "SET claim_expires_at = NOW(3) + INTERVAL ? SECOND\n"
    "WHERE status = 'PENDING' AND claim_owner = ? AND claim_token IS NULL\n";

constexpr std::string_view kFailHeldSQL =
    "\nUPDATE inference_async_task\n"
    "SET status = 'FAILED',\n"
    "    progress = ?,\n"
    "    job_set_id = '',\n"
    "    error = ?,\n"
    "    claim_owner = NULL,\n"
    "    claim_expires_at = NULL,\n"
    "    secret_holder = NULL,\n"
    "    updated_at = NOW()\n"
    "WHERE status = 'PENDING' AND claim_owner = ? AND claim_token IS NULL\n";

// False also for an error that carries no MySQL code.
bool HasCode(const Error& e, unsigned code) {
  const MySQLErrorCode* c = e.find<MySQLErrorCode>();
  return c != nullptr && c->code == code;
}

class MySQLAsyncTaskStore : public AsyncTaskStore {
 public:
  explicit MySQLAsyncTaskStore(std::shared_ptr<MySQL> db) : db_(std::move(db)) {}

  using AsyncTaskStore::Insert;
  // With a holder, the owner is written both as claim_owner and as secret_holder. The first can
  // change with a claim, while the second still names the replica that took the request.
  Status Insert(const ContextPtr& ctx, const std::string& taskID,
                const InferenceSubmitTaskRequest& request, const std::string& clusterID,
                const std::optional<AsyncTaskHolder>& holder) override {
    // The stored copy is the masked request, so what Masked removes cannot be read back from the
    // row.
    std::string requestJSON = ToJsonText(Masked(request));
    Result<uint64_t> r = holder ? db_->Exec(ctx, kInsertHeldSQL,
                                            {taskID, requestJSON, clusterID, holder->owner,
                                             holder->owner, std::to_string(holder->leaseSeconds)})
                                : db_->Exec(ctx, kInsertSQL, {taskID, requestJSON, clusterID});
    if (!r) return Fail(r.error());
    return Ok();
  }

  // Lets the unique index decide between concurrent requests with the same key: one insert
  // succeeds, and the others get the duplicate error and look up the winner's row. In the result,
  // the first flag tells whether this call inserted the task, the second whether the stored digest
  // equals this request's; a false second flag means the key was used for a different request.
  Result<AsyncTaskKeyedInsert> InsertKeyed(const ContextPtr& ctx, const std::string& taskID,
                                           const InferenceSubmitTaskRequest& request,
                                           const std::string& clusterID,
                                           const std::optional<AsyncTaskHolder>& holder,
                                           const IdempotencyClaim& key) override {
    const std::string requestJSON = ToJsonText(Masked(request));
    // Without a holder both are NULL, which leaves the owner and lease columns empty through the
    // same statement.
    const SQLValue owner = holder ? SQLValue(holder->owner) : std::nullopt;
    const SQLValue lease = holder ? SQLValue(std::to_string(holder->leaseSeconds)) : std::nullopt;
    // A key let go between the failed insert and the look-up is tried once more.
    for (int attempt = 0; attempt < 3; attempt++) {
      // The index refuses a key even when its time is over, so an expired key must be let go
      // before the insert.
      if (auto expired = db_->Exec(ctx, kExpireKeySQL, {key.key}); !expired) {
        return Fail(expired.error());
      }
      // The lease is bound twice: once for the NULL test and once for the interval.
      auto inserted = db_->Exec(ctx, kInsertKeyedSQL,
                                {taskID, requestJSON, clusterID, owner, owner, lease, lease,
                                 key.key, key.digest, std::to_string(key.ttlSeconds)});
      if (inserted) return AsyncTaskKeyedInsert{taskID, true, true};
      // Only a duplicate leads on to the look-up. A task id already in use reports the same code;
      // if the key then names no row, the rounds run out and the call fails.
      if (!HasCode(inserted.error(), ER_DUP_ENTRY)) return Fail(inserted.error());
      auto found = db_->QueryRow(ctx, kFindKeySQL, {key.key});
      if (!found) return Fail(found.error());
      // No row means the key was let go in the meantime, so the insert gets another round.
      if (!found->has_value() || (**found).size() != 2 || !(**found)[0]) continue;
      return AsyncTaskKeyedInsert{*(**found)[0], false, (**found)[1].value_or("") == key.digest};
    }
    return Fail("the Idempotency-Key's task could not be inserted nor found");
  }

  // Reads the row under a lock and picks the write by its status, so no claim or final write can
  // slip in between the two. A PENDING task ends here; a RUNNING one is only marked, and its
  // worker has to end it.
  Result<AsyncTaskCancelOutcome> Cancel(const ContextPtr& ctx, const std::string& taskID) override {
    AsyncTaskCancelOutcome out;
    Status st = db_->Transact(ctx, /*readCommitted=*/true, [&](MySQLTx& tx) -> Status {
      // Starts from an empty outcome each time the body runs, so nothing of an earlier run is left
      // in it.
      out = AsyncTaskCancelOutcome{};
      auto row = tx.QueryRow(kCancelLookSQL, {taskID});
      if (!row) return Fail(row.error());
      // An unknown task is no error: the outcome goes back as it was initialised, with an empty
      // status.
      if (!row->has_value()) return Ok();
      const SQLRow& r = **row;
      if (r.size() != 4) return Fail("sql: expected 4 columns");
      out.status = r[0].value_or("");
      if (out.status == "PENDING") {
        auto w = tx.Exec(kCancelPendingSQL, {taskID});
        if (!w) return Fail(w.error());
        out.kind = AsyncTaskCancelOutcome::kCancelled;
      } else if (out.status == "RUNNING") {
        auto w = tx.Exec(kCancelRunningSQL, {taskID});
        if (!w) return Fail(w.error());
        out.kind = AsyncTaskCancelOutcome::kRequested;
        // A holder whose lease ran out is no longer there to see the request.
        if (r[3].value_or("0") != "0") out.owner = r[1].value_or("");
        out.stage = r[2].value_or("");
      } else if (out.status == kStatusCancelled) {
        // Cancelling twice therefore succeeds both times, with a kind of its own for the second
        // call.
        out.kind = AsyncTaskCancelOutcome::kAlready;
      } else {
        out.kind = AsyncTaskCancelOutcome::kFinished;
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::vector<std::string>> CancelsAsked(const ContextPtr& ctx,
                                                const std::string& owner) override {
    // At most 100000 ids are read in one call.
    auto rows = db_->QueryRows(ctx, kCancelsAskedSQL, {owner}, 100000);
    if (!rows) return Fail(rows.error());
    std::vector<std::string> ids;
    for (const SQLRow& r : *rows) {
      if (!r.empty() && r[0]) ids.push_back(*r[0]);
    }
    return ids;
  }

  // The number of rows changed is not looked at, so an unknown task id also returns Ok.
  Status Update(const ContextPtr& ctx, const std::string& taskID, const std::string& status,
                const std::string& progress, const std::string& jobSetID, const std::string& errMsg,
                const std::optional<std::string>& resultJSON) override {
    auto r = db_->Exec(ctx, kUpdateSQL, {status, progress, jobSetID, errMsg, resultJSON, taskID});
    if (!r) return Fail(r.error());
    return Ok();
  }

  Result<std::optional<AsyncTaskRow>> Get(const ContextPtr& ctx,
                                          const std::string& taskID) override {
    auto r = db_->QueryRow(ctx, kSelectSQL, {taskID});
    if (!r) return Fail(r.error());
    // An empty optional means there is no such task; an error means the read failed.
    if (!r->has_value()) return std::optional<AsyncTaskRow>();
    const SQLRow& row = **r;
    if (row.size() != 5) return Fail("sql: expected 5 columns");
    if (!row[0]) return Fail("sql: Scan error on column index 0, name \"status\": NULL value");
    AsyncTaskRow out;
    out.status = *row[0];
    out.progress = row[1].value_or("");
    out.jobSetID = row[2].value_or("");
    out.error = row[3].value_or("");
    // Stays optional, so a task with no result yet differs from one whose result is empty text.
    out.resultJSON = row[4];
    return std::optional<AsyncTaskRow>(std::move(out));
  }

  // Takes one row in a single transaction: lock a candidate, let `decide` judge it, then start it
  // or end it. The row lock is held while `decide` runs, so it should be quick; other replicas
  // skip the locked row and take the next one. An empty result means nothing could be claimed.
  Result<std::optional<AsyncTaskClaim>> Claim(
      const ContextPtr& ctx, const std::string& owner, const std::string& token, int leaseSeconds,
      const std::function<AsyncTaskClaimDecision(const AsyncTaskClaimCandidate&)>& decide)
      override {
    std::optional<AsyncTaskClaim> claimed;
    Status st = db_->Transact(ctx, /*readCommitted=*/true, [&](MySQLTx& tx) -> Status {
      // Clears what an earlier run of the body may have left, so a rolled-back claim is not
      // reported.
      claimed.reset();
      // Abandoned RUNNING tasks go before PENDING ones, so a steady flow of new tasks cannot keep
      // them waiting.
      auto row = tx.QueryRow(kClaimExpiredSQL, {});
      if (!row) return Fail(row.error());
      if (!row->has_value()) {
        // The owner is bound so that a replica can take the rows it holds itself before their
        // lease is over.
        row = tx.QueryRow(kClaimPendingSQL, {owner});
        if (!row) return Fail(row.error());
        if (!row->has_value()) return Ok();
      }
      const SQLRow& r = **row;
      if (r.size() != 10) return Fail("sql: expected 10 columns");
      // A picture of the row before the write: the owner, stage and attempts are those of the
      // previous claim. A task claimed for the first time shows 0 attempts although the row then
      // stores 1.
      AsyncTaskClaim c;
      c.task.taskID = r[0].value_or("");
      c.task.status = r[1].value_or("");
      c.task.clusterID = r[2].value_or("");
      c.task.requestJSON = r[3].value_or("");
      c.task.owner = r[4].value_or("");
      c.task.stage = r[5].value_or("");
      c.task.detail = r[6].value_or("");
      c.task.secretHolder = r[7].value_or("");
      c.task.attempts = r[8] ? std::stoll(*r[8]) : 0;
      c.task.cancelRequested = r[9] && *r[9] != "0";
      c.decision = decide(c.task);
      // A refused task is ended with the status and texts of the decision, in the same
      // transaction, so it is not offered again.
      Result<uint64_t> w =
          c.decision.run
              ? tx.Exec(kClaimRunSQL, {owner, token, std::to_string(leaseSeconds), c.task.taskID})
              : tx.Exec(kClaimEndSQL,
                        {c.decision.status, c.decision.progress, c.decision.error, c.task.taskID});
      if (!w) return Fail(w.error());
      // Set for a refused task as well, so the caller must look at decision.run before starting
      // work.
      claimed = std::move(c);
      return Ok();
    });
    if (!st) return Fail(st.error());
    return claimed;
  }

  // The three final statuses let go of the claim together with the write; with any other status
  // the claim stays. False means the token no longer matches the row, and the worker should treat
  // the task as lost.
  Result<bool> UpdateClaimed(const ContextPtr& ctx, const std::string& taskID,
                             const std::string& token, const std::string& status,
                             const std::string& progress, const std::string& jobSetID,
                             const std::string& errMsg,
                             const std::optional<std::string>& resultJSON) override {
    bool final =
        status == kStatusCompleted || status == kStatusFailed || status == kStatusCancelled;
    // A final write always changes a row it matches, because it sets the token to NULL. No rows
    // then surely means a lost claim, and looking for the token afterwards would tell nothing.
    return Written(ctx, taskID, token,
                   db_->Exec(ctx, final ? kFinishClaimedSQL : kUpdateClaimedSQL,
                             {status, progress, jobSetID, errMsg, resultJSON, taskID, token}),
                   /*tokenKept=*/!final);
  }

  // The detail is stored with the stage and handed to the next claimer if this worker's lease runs
  // out.
  Result<bool> SetStage(const ContextPtr& ctx, const std::string& taskID, const std::string& token,
                        const std::string& stage, const std::string& detail,
                        int leaseSeconds) override {
    return Written(
        ctx, taskID, token,
        db_->Exec(ctx, kSetStageSQL, {stage, detail, std::to_string(leaseSeconds), taskID, token}),
        true);
  }

  // A renewal that stores the very same expiry time reports no rows, which Written tells apart
  // from a lost claim.
  Result<bool> RenewLease(const ContextPtr& ctx, const std::string& taskID,
                          const std::string& token, int leaseSeconds) override {
    return Written(ctx, taskID, token,
                   db_->Exec(ctx, kRenewSQL, {std::to_string(leaseSeconds), taskID, token}), true);
  }

  // The row count is enough here: a matching row always changes from RUNNING to PENDING. False
  // covers a lost token, a task no longer RUNNING and a stage past 'preparing'.
  Result<bool> Release(const ContextPtr& ctx, const std::string& taskID,
                       const std::string& token) override {
    auto r = db_->Exec(ctx, kReleaseSQL, {taskID, token});
    if (!r) return Fail(r.error());
    return *r > 0;
  }

  // Holding no rows is not an error, so it can be called whether or not anything is waiting.
  Status RenewHeld(const ContextPtr& ctx, const std::string& owner, int leaseSeconds) override {
    auto r = db_->Exec(ctx, kRenewHeldSQL, {std::to_string(leaseSeconds), owner});
    if (!r) return Fail(r.error());
    return Ok();
  }

  // Returns those of the given ids whose task has ended; ids that are unknown or still open are
  // left out. An id given twice comes back once if both fall in one batch, and twice if they fall
  // in different ones.
  Result<std::vector<std::string>> Ended(const ContextPtr& ctx,
                                         const std::vector<std::string>& taskIDs) override {
    // In batches, so that a statement stays short whatever the number of ids.
    constexpr size_t kBatch = 200;
    std::vector<std::string> ended;
    // 450 ids make batches of 200, 200 and 50; an empty list runs no statement.
    for (size_t from = 0; from < taskIDs.size(); from += kBatch) {
      const size_t n = std::min(kBatch, taskIDs.size() - from);
      std::string sql =
          "SELECT task_id FROM inference_async_task\n"
          "WHERE status IN ('COMPLETED', 'FAILED', 'CANCELLED') AND task_id IN (?";
      // The first placeholder is already in the text, so n - 1 more are added to match the n
      // parameters.
      for (size_t i = 1; i < n; i++) sql += ", ?";
      sql += ")";
      std::vector<SQLValue> params(taskIDs.begin() + static_cast<std::ptrdiff_t>(from),
                                   taskIDs.begin() + static_cast<std::ptrdiff_t>(from + n));
      // task_id is the primary key, so n ids can match no more than n rows.
      auto rows = db_->QueryRows(ctx, sql, params, n);
      if (!rows) return Fail(rows.error());
      for (const SQLRow& r : *rows) {
        if (!r.empty() && r[0]) ended.push_back(*r[0]);
      }
    }
    return ended;
  }

  Result<std::vector<std::string>> FailHeld(const ContextPtr& ctx, const std::string& owner,
                                            const std::string& progress,
                                            const std::string& errMsg) override {
    // One row at a time, so that the ids of the rows ended are known.
    std::vector<std::string> ended;
    // Each round ends one row in its own transaction, after which the row is no longer PENDING and
    // is not found again; the loop stops when none is left. A row locked by a concurrent claim is
    // skipped, not waited for. If a round fails, the rows ended before it stay ended.
    for (;;) {
      std::optional<std::string> id;
      Status st = db_->Transact(ctx, true, [&](MySQLTx& tx) -> Status {
        id.reset();
        auto row = tx.QueryRow(
            "SELECT task_id FROM inference_async_task WHERE status = 'PENDING' AND "
            "claim_owner = ? AND claim_token IS NULL LIMIT 1 FOR UPDATE SKIP LOCKED",
            {owner});
        if (!row) return Fail(row.error());
        if (!row->has_value() || !(**row)[0]) return Ok();
        auto w = tx.Exec(kClaimEndSQL, {kStatusFailed, progress, errMsg, *(**row)[0]});
        if (!w) return Fail(w.error());
        // Set only after the write succeeded, so an empty id after the transaction means no row
        // was found.
        id = *(**row)[0];
        return Ok();
      });
      if (!st) return Fail(st.error());
      if (!id) return ended;
      ended.push_back(*id);
    }
  }

  Status Ping(const ContextPtr& ctx) override { return db_->Ping(ctx); }

  // The database answers with one object such as {"PENDING": 3, "RUNNING": 1}, which becomes the
  // map. A status without rows has no entry, not a zero.
  Result<std::map<std::string, int64_t>> CountByStatus(const ContextPtr& ctx) override {
    auto row = db_->QueryRow(ctx, kCountByStatusSQL, {});
    if (!row) return Fail(row.error());
    std::map<std::string, int64_t> counts;
    if (!*row || (*row)->empty() || !(**row)[0]) return counts;  // no rows in the table
    // Text that does not parse becomes a null value and so fails the object check below.
    Json doc = ParseJsonText(*(**row)[0]).value_or(Json());
    if (!doc.is_object()) return Fail("unexpected task counts: " + *(**row)[0]);
    for (const auto& [status, n] : doc.items()) {
      if (!n.is_number_integer()) return Fail("unexpected task counts: " + *(**row)[0]);
      counts[status] = n.get<int64_t>();
    }
    return counts;
  }

  // Gives 0 when nothing is pending, so 0 does not prove that a task is waiting.
  Result<int64_t> OldestPendingSeconds(const ContextPtr& ctx) override {
    auto row = db_->QueryRow(ctx, kOldestPendingSQL, {});
    if (!row) return Fail(row.error());
    if (!*row || (*row)->empty() || !(**row)[0]) return int64_t{0};
    const std::string& text = *(**row)[0];
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Checking the end as well refuses a number with text after it, such as "12x", which
    // from_chars alone would accept as 12.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Fail("unexpected age of the oldest pending task: " + text);
    }
    // A created_at ahead of the database's clock gives a negative age, reported as 0.
    return std::max<int64_t>(seconds, 0);
  }

 private:
  // The outcome of a write under a claim: true when the row took it. An update reports no
  // rows also when it stored nothing new, so no rows means a look whether the claim is
  // still there (`tokenKept`: the write leaves the token in place).
  Result<bool> Written(const ContextPtr& ctx, const std::string& taskID, const std::string& token,
                       const Result<uint64_t>& r, bool tokenKept) {
    if (!r) return Fail(r.error());
    if (*r > 0) return true;
    // The write would have removed the token, so there is nothing to look for.
    if (!tokenKept) return false;
    auto still = db_->QueryRow(ctx, kStillClaimedSQL, {taskID, token});
    if (!still) return Fail(still.error());
    return still->has_value();
  }

  std::shared_ptr<MySQL> db_;
};

}  // namespace

// Makes the table usable before any store exists: probe, create if missing, then add what an older
// table lacks. Any failure is returned instead of a store. It runs on the background context, so
// it is not tied to a caller's request.
Result<std::shared_ptr<AsyncTaskStore>> NewMySQLAsyncTaskStore(std::shared_ptr<MySQL> db) {
  ContextPtr ctx = Context::Background();
  // Probe first: a user who may use the table but not create tables must still start.
  auto probe = db->QueryRow(ctx, kProbeSQL, {});
  if (!probe) {
    // Only a missing table leads to creation; a refused login or a lost connection is reported as
    // it is.
    if (!HasCode(probe.error(), ER_NO_SUCH_TABLE)) {
      return Fail(Wrap("cannot read table inference_async_task", probe.error()));
    }
    // IF NOT EXISTS lets two replicas start at the same time: the later one finds the table made
    // and goes on.
    auto created = db->Exec(ctx, kAsyncTaskTableSQL, {});
    if (!created) {
      return Fail(
          Wrap("table inference_async_task does not exist and cannot be created by this database "
               "user (create it with schema/inference_async_task.sql)",
               created.error()));
    }
  }
  // Runs for a table just created too, which already has these columns and indexes.
  if (Status st = AddMissingColumns(
          *db, ctx, "inference_async_task", kAddedColumns, kAddedIndexes,
          "table inference_async_task lacks the claim columns and cannot be altered by this "
          "database user (apply schema/inference_async_task_claims.sql)");
      !st) {
    return Fail(st.error());
  }
  return std::shared_ptr<AsyncTaskStore>(std::make_shared<MySQLAsyncTaskStore>(std::move(db)));
}

}  // namespace orvalo
