/*
 * Answers a task list request in three steps: it checks the whole query string, asks the lister
 * for one page, then turns the page into JSON. A bad parameter ends the request before the lister
 * is used. Failures leave through the same envelope as a success.
 */
#include "handler/task_list.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cctype>
#include <ctime>

#include "base/output.h"
#include "http/url_text.h"
#include "storage/async_task_store.h"

namespace orvalo {
namespace {

constexpr int kDefaultLimit = 50;
// As the other asynchronous routes say it when no database is configured.
constexpr const char* kNoDatabase = "mysql 未初始化：请配置 mysqlDsn";

std::string RFC3339UTC(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // A four-digit year gives 20 characters and the final zero, well within the buffer: 0 becomes
  // 1970-01-01T00:00:00Z.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

HTTPReply BadQuery(const std::string& why) {
  return JSONReply(ErrorResponse(400, "请求参数错误: " + why));
}

// The single value of a query parameter; an error when it is given more than once.
Result<std::optional<std::string>> One(const http::QueryValues& q, const char* name) {
  auto it = q.find(name);
  // An empty optional means the parameter is absent; a value that is present but empty is passed
  // on for the caller to judge.
  if (it == q.end() || it->second.empty()) return std::optional<std::string>();
  if (it->second.size() > 1) return Fail(fmt::format("{} is given more than once", name));
  return std::optional<std::string>(it->second.front());
}

}  // namespace

HTTPReply ListAsyncTasks(AsyncTaskLister* lister, const ContextPtr& ctx, std::string_view query) {
  const http::QueryValues q = http::ParseQuery(query);
  for (const auto& [key, values] : q) {
    if (key != "limit" && key != "cursor" && key != "status") {
      return BadQuery(fmt::format("unknown parameter \"{}\"", key));
    }
  }
  auto limit = One(q, "limit");
  auto cursor = One(q, "cursor");
  auto status = One(q, "status");
  for (const auto* r : {&limit, &cursor, &status}) {
    // Tested in the order limit, cursor, status, so the first failure is the one told. Past this
    // loop each Result holds a value, which the double dereferences below rely on.
    if (!*r) return BadQuery(r->error().text());
  }

  AsyncTaskListQuery lq;
  lq.limit = kDefaultLimit;
  if (*limit) {
    const std::string& text = **limit;
    // At most three digits, so std::stoi can neither throw nor overflow. Anything else becomes 0
    // and fails the range check: "007" gives 7, while "+5", "1000" and empty text are refused.
    bool digits = !text.empty() && text.size() <= 3;
    for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    int n = digits ? std::stoi(text) : 0;
    if (n < 1 || n > kMaxAsyncTaskPage) {
      return BadQuery(fmt::format("limit must be an integer from 1 to {}", kMaxAsyncTaskPage));
    }
    lq.limit = n;
  }
  if (*cursor) lq.cursor = **cursor;
  if (*status) {
    std::string upper = **status;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool known = false;
    for (std::string_view s : kAsyncTaskStatuses) known = known || s == upper;
    if (!known) {
      return BadQuery(
          fmt::format("status must be one of {}", fmt::join(kAsyncTaskStatuses, ", ")));
    }
    // The query carries the upper-case form, so "running" is looked up as "RUNNING".
    lq.status = upper;
  }

  // Tested after the parameters, so a bad query gets 400 even when no database is configured.
  if (lister == nullptr) {
    return JSONReply(
        InternalServerErrorResponse(std::string("查询异步任务列表失败: ") + kNoDatabase));
  }
  auto page = lister->List(ctx, lq);
  if (!page) {
    // The lister may itself reject the query; that counts as the client's error and is not logged.
    if (page.error().find<InvalidListQuery>() != nullptr) return BadQuery(page.error().text());
    Logf("[ListAsyncTasks] 查询失败: {}", page.error().text());
    return JSONReply(InternalServerErrorResponse("查询异步任务列表失败: " + page.error().text()));
  }

  Json tasks = Json::array();
  for (const AsyncTaskSummary& t : page->tasks) {
    Json j = Json::object();
    j["task_id"] = t.taskID;
    j["status"] = t.status;
    j["progress"] = t.progress;
    j["job_set_id"] = t.jobSetID;
    j["error"] = t.error;
    j["created_at"] = RFC3339UTC(t.createdAt);
    j["updated_at"] = RFC3339UTC(t.updatedAt);
    tasks.push_back(std::move(j));
  }
  Json data = Json::object();
  data["tasks"] = std::move(tasks);
  data["next_cursor"] = page->nextCursor.empty() ? Json(nullptr) : Json(page->nextCursor);
  return JSONReply(SuccessResponse(std::move(data)));
}

}  // namespace orvalo
