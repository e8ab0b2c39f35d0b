// GET /api/v1/tasks: the asynchronous inference tasks, newest first, a page at a time.
//
// Query parameters: "limit" (1 to 500, default 50), "cursor" (the "next_cursor" of the
// page before), "status" (PENDING, RUNNING, COMPLETED or FAILED, any letter case). The
// reply is the service's envelope with HTTP status 200:
//   {"code":200,"message":"success","data":{"tasks":[{"task_id","status","progress",
//    "job_set_id","error","created_at","updated_at"}...],"next_cursor":"..."|null}}
// with the times in RFC 3339 (UTC). A bad parameter gives code 400, no database or a
// failed query code 500, each with the reason in "message".
#pragma once

#include <string_view>

#include "base/context.h"
#include "http/reply.h"
#include "storage/async_task_list.h"

namespace orvalo {

// `lister` may be null (no database configured).
[[nodiscard]] HTTPReply ListAsyncTasks(AsyncTaskLister* lister, const ContextPtr& ctx,
                                       std::string_view query);

}  // namespace orvalo
