// The store of asynchronous inference tasks: one row per task in the MySQL table
// `inference_async_task` (definition: schema/inference_async_task.sql; kAsyncTaskTableSQL
// is the same statement without its comments and final ';').
//
// Thread-safety: implementations may be called from any thread at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

class AsyncTaskStore {
 public:
  virtual ~AsyncTaskStore() = default;

  // Inserts the task's row as "PENDING", "已接收". The stored request copy has the
  // code record's git password, SSH key and any credentials in its git URL masked.
  [[nodiscard]] virtual Status Insert(const ContextPtr& ctx, const std::string& taskID,
                                      const InferenceSubmitTaskRequest& request,
                                      const std::string& clusterID) = 0;

  // Sets status, progress, job set id and error; the result only when given (std::nullopt
  // keeps the stored one). An unknown task id changes nothing and is no error.
  [[nodiscard]] virtual Status Update(const ContextPtr& ctx, const std::string& taskID,
                                      const std::string& status, const std::string& progress,
                                      const std::string& jobSetID, const std::string& errMsg,
                                      const std::optional<std::string>& resultJSON) = 0;

  // The task's row, or std::nullopt when there is none. A NULL status is an error.
  [[nodiscard]] virtual Result<std::optional<AsyncTaskRow>> Get(const ContextPtr& ctx,
                                                                const std::string& taskID) = 0;
};

// The store over a MySQL pool. Creates the table when it does not exist; an error that
// says so when it cannot (for instance for a user without the CREATE privilege).
[[nodiscard]] Result<std::shared_ptr<AsyncTaskStore>> NewMySQLAsyncTaskStore(
    std::shared_ptr<MySQL> db);

}  // namespace orvalo
