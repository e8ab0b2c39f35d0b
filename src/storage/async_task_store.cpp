#include "storage/async_task_store.h"

#include <mysqld_error.h>

namespace orvalo {

const std::string_view kAsyncTaskTableSQL =
    "CREATE TABLE IF NOT EXISTS inference_async_task (\n"
    "  task_id      VARCHAR(64)  NOT NULL,\n"
    "  status       VARCHAR(16)  NOT NULL,\n"
    "  progress     VARCHAR(255) NULL,\n"
    "  request_json LONGTEXT     NULL,\n"
    "  cluster_id   TEXT         NULL,\n"
    "  job_set_id   TEXT         NULL,\n"
    "  error        LONGTEXT     NULL,\n"
    "  result_json  LONGTEXT     NULL,\n"
    "  created_at   DATETIME     NOT NULL,\n"
    "  updated_at   DATETIME     NOT NULL,\n"
    "  PRIMARY KEY (task_id)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci\n";

namespace {

constexpr std::string_view kInsertSQL =
    "\nINSERT INTO inference_async_task\n"
    "  (task_id, status, progress, request_json, cluster_id, created_at, updated_at)\n"
    "VALUES\n"
    "  (?, 'PENDING', '已接收', ?, ?, NOW(), NOW())\n";

constexpr std::string_view kUpdateSQL =
    "\nUPDATE inference_async_task\n"
    "SET status = ?,\n"
    "    progress = ?,\n"
    "    job_set_id = ?,\n"
    "    error = ?,\n"
    "    result_json = COALESCE(?, result_json),\n"
    "    updated_at = NOW()\n"
    "WHERE task_id = ?\n";

constexpr std::string_view kSelectSQL =
    "\nSELECT status, progress, job_set_id, error, result_json\n"
    "FROM inference_async_task\n"
    "WHERE task_id = ?\n";

constexpr std::string_view kProbeSQL = "SELECT 1 FROM inference_async_task LIMIT 0";

class MySQLAsyncTaskStore : public AsyncTaskStore {
 public:
  explicit MySQLAsyncTaskStore(std::shared_ptr<MySQL> db) : db_(std::move(db)) {}

  Status Insert(const ContextPtr& ctx, const std::string& taskID,
                const InferenceSubmitTaskRequest& request, const std::string& clusterID) override {
    std::string requestJSON = ToJsonText(Masked(request));
    auto r = db_->Exec(ctx, kInsertSQL, {taskID, requestJSON, clusterID});
    if (!r) return Fail(r.error());
    return Ok();
  }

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
    if (!r->has_value()) return std::optional<AsyncTaskRow>();
    const SQLRow& row = **r;
    if (row.size() != 5) return Fail("sql: expected 5 columns");
    if (!row[0]) return Fail("sql: Scan error on column index 0, name \"status\": NULL value");
    AsyncTaskRow out;
    out.status = *row[0];
    out.progress = row[1].value_or("");
    out.jobSetID = row[2].value_or("");
    out.error = row[3].value_or("");
    out.resultJSON = row[4];
    return std::optional<AsyncTaskRow>(std::move(out));
  }

 private:
  std::shared_ptr<MySQL> db_;
};

bool HasCode(const Error& e, unsigned code) {
  const MySQLErrorCode* c = e.find<MySQLErrorCode>();
  return c != nullptr && c->code == code;
}

}  // namespace

Result<std::shared_ptr<AsyncTaskStore>> NewMySQLAsyncTaskStore(std::shared_ptr<MySQL> db) {
  ContextPtr ctx = Context::Background();
  // Probe first: a user who may use the table but not create tables must still start.
  auto probe = db->QueryRow(ctx, kProbeSQL, {});
  if (!probe) {
    if (!HasCode(probe.error(), ER_NO_SUCH_TABLE)) {
      return Fail(Wrap("cannot read table inference_async_task", probe.error()));
    }
    auto created = db->Exec(ctx, kAsyncTaskTableSQL, {});
    if (!created) {
      return Fail(
          Wrap("table inference_async_task does not exist and cannot be created by this database "
               "user (create it with schema/inference_async_task.sql)",
               created.error()));
    }
  }
  return std::shared_ptr<AsyncTaskStore>(std::make_shared<MySQLAsyncTaskStore>(std::move(db)));
}

}  // namespace orvalo
