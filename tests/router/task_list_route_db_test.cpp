// GET /api/v1/tasks through the real HTTP server against the real MariaDB table: pages
// newest first with a cursor, the status filter and the refused parameters.
#include <gtest/gtest.h>

#include <ctime>

#include "http/http_call.h"
#include "testing/fake_services.h"
#include "router/router.h"
#include "storage/async_task_list.h"
#include "storage/async_task_store.h"
#include "storage/mysql.h"
#include "storage/test_db.h"

namespace orvalo {
namespace {

using testing::Call;

int64_t ParseUTC(const std::string& rfc3339) {
  std::tm tm{};
  if (strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return -1;
  return static_cast<int64_t>(timegm(&tm));
}

class TaskListRouteTest : public ::testing::Test {
 protected:
  void StartServer(std::shared_ptr<AsyncTaskLister> lister) {
    // The listing needs none of the handler's services.
    auto auth = std::make_shared<fakes::FakeAuth>();
    auto prep = std::make_shared<fakes::FakePreparation>();
    HTTPServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<HTTPServer>(options);
    RegisterRoutes(*server_, NewHandler(auth, prep, nullptr), {}, std::move(lister));
    Status st = server_->Start();
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  Json Get(const std::string& target) {
    auto r = Call(server_->Port(), "GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.error;
    return Json::parse(r.body.empty() ? "null" : r.body);
  }

  // The task ids of every page of `query`, following the cursors; the pages' sizes too.
  std::vector<std::string> AllPages(const std::string& query, std::vector<size_t>* sizes) {
    std::vector<std::string> ids;
    std::string cursor;
    for (int page = 0; page < 20; page++) {
      std::string target = "/api/v1/tasks?" + query + (cursor.empty() ? "" : "&cursor=" + cursor);
      Json reply = Get(target);
      EXPECT_EQ(reply["code"], 200) << reply.dump();
      if (reply["code"] != 200) break;
      sizes->push_back(reply["data"]["tasks"].size());
      for (const Json& t : reply["data"]["tasks"]) ids.push_back(t["task_id"]);
      if (reply["data"]["next_cursor"].is_null()) break;
      cursor = reply["data"]["next_cursor"];
    }
    return ids;
  }

  std::unique_ptr<HTTPServer> server_;
};

TEST_F(TaskListRouteTest, PagesNewestFirstWithCursorAndStatusFilter) {
  ORVALO_REQUIRE_TEST_DSN();
  testdb::TableLock lock(testdb::TestDSN());
  auto db = NewMySQL(testdb::TestDSN());
  ASSERT_TRUE(db.has_value()) << db.error().text();
  ASSERT_TRUE(NewMySQLAsyncTaskStore(*db).has_value());
  ASSERT_TRUE((*db)->Exec(Context::Background(), "DELETE FROM inference_async_task", {}));
  struct Row {
    const char* id;
    const char* status;
    const char* created;
    const char* jobSet;
    const char* error;
  };
  // t2/t3 and t5/t6 share a second: task_id breaks the tie.
  const Row rows[] = {
      {"t1", "PENDING", "2026-01-01 10:00:00", nullptr, nullptr},
      {"t2", "RUNNING", "2026-01-01 10:00:01", nullptr, nullptr},
      {"t3", "COMPLETED", "2026-01-01 10:00:01", "js-3", nullptr},
      {"t4", "FAILED", "2026-01-01 10:00:02", nullptr, "boom"},
      {"t5", "COMPLETED", "2026-01-01 10:00:03", "js-5", nullptr},
      {"t6", "PENDING", "2026-01-01 10:00:03", nullptr, nullptr},
      {"t7", "FAILED", "2026-01-01 10:00:04", nullptr, "late"},
  };
  for (const Row& r : rows) {
    auto st = (*db)->Exec(Context::Background(),
                          "INSERT INTO inference_async_task (task_id, status, progress, "
                          "request_json, job_set_id, error, created_at, updated_at) "
                          "VALUES (?, ?, 'p', '{\"secret\":1}', ?, ?, ?, ?)",
                          {r.id, r.status, r.jobSet ? SQLValue(r.jobSet) : std::nullopt,
                           r.error ? SQLValue(r.error) : std::nullopt, r.created, r.created});
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  StartServer(NewMySQLAsyncTaskLister(*db));

  std::vector<size_t> sizes;
  EXPECT_EQ(AllPages("limit=3", &sizes),
            (std::vector<std::string>{"t7", "t6", "t5", "t4", "t3", "t2", "t1"}));
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 1}));
  // Every page size lists each task once and in order, also those whose page ends inside a
  // same-second pair (limit 1, 2 and 5 end a page at t6 or t3): the next page must resume
  // with the pair's second task, not after the whole second.
  for (int limit = 1; limit <= 8; limit++) {
    sizes.clear();
    EXPECT_EQ(AllPages("limit=" + std::to_string(limit), &sizes),
              (std::vector<std::string>{"t7", "t6", "t5", "t4", "t3", "t2", "t1"}))
        << "limit " << limit;
  }

  sizes.clear();
  EXPECT_EQ(AllPages("status=COMPLETED&limit=1", &sizes), (std::vector<std::string>{"t5", "t3"}));
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 1}));
  sizes.clear();
  EXPECT_EQ(AllPages("status=failed", &sizes), (std::vector<std::string>{"t7", "t4"}));

  // One task's fields: no request copy, times in RFC 3339.
  Json first = Get("/api/v1/tasks?limit=7");
  ASSERT_EQ(first["data"]["tasks"].size(), 7u) << first.dump();
  EXPECT_TRUE(first["data"]["next_cursor"].is_null());
  const Json& t4 = first["data"]["tasks"][3];
  EXPECT_EQ(t4["task_id"], "t4");
  EXPECT_EQ(t4["status"], "FAILED");
  EXPECT_EQ(t4["progress"], "p");
  EXPECT_EQ(t4["error"], "boom");
  EXPECT_EQ(t4["job_set_id"], "");
  EXPECT_EQ(first["data"]["tasks"][4]["job_set_id"], "js-3");
  EXPECT_EQ(first.dump().find("secret"), std::string::npos);
  int64_t newest = ParseUTC(first["data"]["tasks"][0]["created_at"]);
  int64_t oldest = ParseUTC(first["data"]["tasks"][6]["updated_at"]);
  ASSERT_GT(newest, 0) << first.dump();
  EXPECT_EQ(newest - oldest, 4);

  // The default page holds them all.
  EXPECT_EQ(Get("/api/v1/tasks")["data"]["tasks"].size(), 7u);

  for (const char* bad : {"limit=0", "limit=501", "limit=ten", "limit=1&limit=2", "status=DONE",
                          "cursor=not*a*cursor", "cursor=Zm9v", "sort=asc"}) {
    Json reply = Get(std::string("/api/v1/tasks?") + bad);
    EXPECT_EQ(reply["code"], 400) << bad << " " << reply.dump();
    EXPECT_TRUE(reply["data"].is_null()) << bad;
  }
}

TEST_F(TaskListRouteTest, WithoutDatabaseAnswersCode500) {
  StartServer(nullptr);
  auto r = Call(server_->Port(), "GET", "/api/v1/tasks?limit=5");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"code":500,"message":"查询异步任务列表失败: mysql 未初始化：请配置 mysqlDsn",)"
            R"("data":null})");
  // A bad parameter is still refused first.
  EXPECT_EQ(Json::parse(Call(server_->Port(), "GET", "/api/v1/tasks?limit=0").body)["code"], 400);
}

}  // namespace
}  // namespace orvalo
