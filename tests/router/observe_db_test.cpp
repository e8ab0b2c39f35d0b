// The asynchronous task gauges of /metrics and the database check of /ready against the real
// MariaDB (ORVALO_TEST_DSN).
#include <gtest/gtest.h>

#include "router/observe_fixture.h"
#include "storage/async_task_store.h"
#include "storage/mysql.h"
#include "storage/test_db.h"
#include "testing/poll.h"

namespace orvalo {
namespace {

using namespace observe_test;

TEST_F(ObserveTest, AsyncTaskGaugesFromMariaDB) {
  ORVALO_REQUIRE_TEST_DSN();
  testdb::TableLock lock(testdb::TestDSN());
  auto db = NewMySQL(testdb::TestDSN());
  ASSERT_TRUE(db.has_value()) << db.error().text();
  auto bg = Context::Background();
  ASSERT_TRUE((*db)->Exec(bg, "DROP TABLE IF EXISTS inference_async_task", {}));
  auto store = NewMySQLAsyncTaskStore(*db);
  ASSERT_TRUE(store.has_value()) << store.error().text();

  auto empty = (*store)->CountByStatus(bg);
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  InferenceSubmitTaskRequest req;
  for (const char* id : {"g1", "g2", "g3", "g4"}) {
    ASSERT_TRUE((*store)->Insert(bg, id, req, "c").has_value());
  }
  ASSERT_TRUE((*store)->Update(bg, "g2", "RUNNING", "开始处理", "", "", std::nullopt));
  ASSERT_TRUE((*store)->Update(bg, "g3", "COMPLETED", "完成", "js", "", "{}"));
  ASSERT_TRUE((*store)->Update(bg, "g4", "COMPLETED", "完成", "js", "", "{}"));

  // The one PENDING task, g1, has waited a minute and a half.
  ASSERT_TRUE((*db)->Exec(bg,
                          "UPDATE inference_async_task SET created_at = NOW() - INTERVAL 90 SECOND "
                          "WHERE task_id = 'g1'",
                          {}));
  ServiceProbes probes = TaskStoreProbes(*store);
  probes.metricsInterval = Duration::zero();  // read again at every scrape's request
  StartServer(probes);
  std::string text = Scrape();
  auto oldest = LinesStartingWith(text, "orvalo_async_task_oldest_pending_age_seconds ");
  ASSERT_EQ(oldest.size(), 1u) << text;
  const int64_t age = std::stoll(oldest[0].substr(oldest[0].rfind(' ') + 1));
  EXPECT_GE(age, 90) << text;
  EXPECT_LT(age, 90 + 600) << text;
  EXPECT_EQ(LinesStartingWith(text, "orvalo_async_tasks"),
            (std::vector<std::string>{
                R"(orvalo_async_tasks{status="CANCELLED"} 0)",
                R"(orvalo_async_tasks{status="COMPLETED"} 2)",
                R"(orvalo_async_tasks{status="FAILED"} 0)",
                R"(orvalo_async_tasks{status="PENDING"} 1)",
                R"(orvalo_async_tasks{status="RUNNING"} 1)",
                "orvalo_async_tasks_read_error 0",
            }))
      << text;
  EXPECT_EQ(Call(port, "GET", "/ready").status, 200);

  // A table that cannot be read: the error gauge, and the scrape still answers.
  ASSERT_TRUE((*db)->Exec(bg, "DROP TABLE inference_async_task", {}));
  // A scrape shows the last reading: the failure shows once a reading has seen it.
  std::string missing;
  EXPECT_TRUE(testing::PollUntil([&] {
    missing = Scrape();
    return LinesStartingWith(missing, "orvalo_async_tasks") ==
           std::vector<std::string>{"orvalo_async_tasks_read_error 1"};
  })) << missing;
  EXPECT_TRUE(LinesStartingWith(missing, "orvalo_async_task_oldest").empty()) << missing;
  ASSERT_TRUE(NewMySQLAsyncTaskStore(*db).has_value());  // the table back for other tests

  // A closed pool: not ready.
  (*db)->Close();
  auto r = Call(port, "GET", "/ready");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find(R"("message":"database not reachable: )"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace orvalo
