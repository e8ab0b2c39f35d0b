// The listing of the asynchronous inference tasks for GET /api/v1/tasks: newest first
// (created_at, then task_id, both descending), a page at a time with an opaque keyset
// cursor, optionally only the tasks of one status. One prepared SELECT over the table
// `inference_async_task`; the stored request copy and result are not read.
//
// Thread-safety: List may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/mysql.h"

namespace orvalo {

// The largest page.
inline constexpr int kMaxAsyncTaskPage = 500;

struct AsyncTaskListQuery {
  int limit = 50;                     // 1 to kMaxAsyncTaskPage
  std::string cursor;                 // empty: the first page; else a page's NextCursor
  std::optional<std::string> status;  // only tasks in this status
};

struct AsyncTaskSummary {
  std::string taskID;
  std::string status;
  std::string progress;
  std::string jobSetID;
  std::string error;
  int64_t createdAt = 0;  // Unix seconds
  int64_t updatedAt = 0;
};

struct AsyncTaskPage {
  std::vector<AsyncTaskSummary> tasks;
  std::string nextCursor;  // empty on the last page
};

class AsyncTaskLister {
 public:
  virtual ~AsyncTaskLister() = default;
  // A page of tasks. An invalid query (limit out of range, malformed cursor) is an error
  // with an InvalidListQuery payload; a failed statement is the database's error.
  [[nodiscard]] virtual Result<AsyncTaskPage> List(const ContextPtr& ctx,
                                                   const AsyncTaskListQuery& query) = 0;
};

// Payload of the error for a query the caller got wrong.
struct InvalidListQuery {};

[[nodiscard]] std::shared_ptr<AsyncTaskLister> NewMySQLAsyncTaskLister(std::shared_ptr<MySQL> db);

// The cursor that continues after the row with `createdAt` (the column's text) and `taskID`,
// and its inverse (std::nullopt for a malformed cursor).
[[nodiscard]] std::string EncodeTaskCursor(const std::string& createdAt, const std::string& taskID);
[[nodiscard]] std::optional<std::pair<std::string, std::string>> DecodeTaskCursor(
    const std::string& cursor);

}  // namespace orvalo
