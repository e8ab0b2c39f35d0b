#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "storage/mysql.h"
#include "storage/test_db.h"
#include "testing/poll.h"

namespace orvalo {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<MySQL> OpenOrDie(MySQLPoolOptions opts = {}, Clock& clock = RealClock()) {
  auto db = NewMySQLWithOptions(testdb::TestDSN(), opts, clock);
  EXPECT_TRUE(db.has_value()) << db.error().text();
  return db ? *db : nullptr;
}

std::string ConnectionID(MySQL& db) {
  auto row = db.QueryRow(Context::Background(), "SELECT CONNECTION_ID()", {});
  EXPECT_TRUE(row.has_value()) << row.error().text();
  return row && *row ? (**row)[0].value_or("") : "";
}

class MySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALO_REQUIRE_TEST_DSN();
    db_ = OpenOrDie();
    ASSERT_NE(db_, nullptr);
    table_ = "pool_test_" + std::to_string(::getpid());
    auto r = db_->Exec(Context::Background(),
                       "CREATE TABLE IF NOT EXISTS " + table_ +
                           " (k VARCHAR(64) PRIMARY KEY, v LONGTEXT NULL) DEFAULT CHARSET=utf8mb4",
                       {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  void TearDown() override {
    if (db_) (void)db_->Exec(Context::Background(), "DROP TABLE IF EXISTS " + table_, {});
  }
  std::shared_ptr<MySQL> db_;
  std::string table_;
};

TEST_F(MySQLTest, BindsTextsAndNullsAndReadsThemBack) {
  ContextPtr ctx = Context::Background();
  std::string longText(3 * 1024 * 1024 + 7, 'x');
  longText += "尾";
  const std::vector<std::pair<std::string, SQLValue>> rows = {
      {"chinese", std::string("执行失败：准备代码失败")},
      {"quotes", std::string("a'b\"c\\d'); DROP TABLE x; --")},
      {"null", std::nullopt},
      {"empty", std::string()},
      {"long", longText},
  };
  for (const auto& [k, v] : rows) {
    auto r = db_->Exec(ctx, "INSERT INTO " + table_ + " (k, v) VALUES (?, ?)", {k, v});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, 1u);
  }
  for (const auto& [k, v] : rows) {
    SCOPED_TRACE(k);
    auto got = db_->QueryRow(ctx, "SELECT v FROM " + table_ + " WHERE k = ?", {k});
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((**got)[0], v);
  }
  auto none = db_->QueryRow(ctx, "SELECT v FROM " + table_ + " WHERE k = ?", {"missing"});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A failed statement (duplicate key) is an error with the server's number; the pool
  // goes on serving.
  auto dup = db_->Exec(ctx, "INSERT INTO " + table_ + " (k, v) VALUES (?, ?)", {"null", "x"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().text().find("Error 1062 (23000)"), std::string::npos) << dup.error().text();
  EXPECT_TRUE(db_->Ping(ctx).has_value());
}

TEST_F(MySQLTest, WrongArgumentCountIsAnError) {
  auto r = db_->Exec(Context::Background(), "INSERT INTO " + table_ + " (k) VALUES (?)", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "sql: expected 1 arguments, got 0");
}

TEST_F(MySQLTest, NeverOpensMoreThanMaxOpenAndKeepsAtMostMaxIdle) {
  auto db = OpenOrDie(MySQLPoolOptions{.maxOpen = 3, .maxIdle = 2});
  ASSERT_NE(db, nullptr);
  std::atomic<int> maxSeen{0};
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      int n = db->OpenConnections();
      int prev = maxSeen.load();
      while (n > prev && !maxSeen.compare_exchange_weak(prev, n)) {
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; i++) {
    workers.emplace_back([&] {
      auto r = db->QueryRow(Context::Background(), "SELECT SLEEP(0.3)", {});
      EXPECT_TRUE(r.has_value()) << r.error().text();
    });
  }
  for (auto& t : workers) t.join();
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  watcher.join();
  EXPECT_LE(maxSeen.load(), 3);
  EXPECT_GE(took, 550ms);  // six sleeps of 0.3 s on three connections: two rounds
  EXPECT_LE(db->IdleConnections(), 2);
  EXPECT_EQ(db->OpenConnections(), db->IdleConnections());
}

TEST_F(MySQLTest, ReplacesConnectionsPastTheirLifetime) {
  FakeClock clock;
  auto db = OpenOrDie(MySQLPoolOptions{.maxLifetime = 30min}, clock);
  ASSERT_NE(db, nullptr);
  std::string first = ConnectionID(*db);
  EXPECT_EQ(ConnectionID(*db), first);
  clock.Advance(29min);
  EXPECT_EQ(ConnectionID(*db), first);
  clock.Advance(2min);
  std::string later = ConnectionID(*db);
  EXPECT_NE(later, first);
  EXPECT_EQ(db->OpenConnections(), 1);
}

TEST_F(MySQLTest, DropsAConnectionTheServerClosed) {
  auto db = OpenOrDie();
  ASSERT_NE(db, nullptr);
  std::string victim = ConnectionID(*db);
  auto killed = db_->Exec(Context::Background(), "KILL " + victim, {});
  ASSERT_TRUE(killed.has_value()) << killed.error().text();
  // Wait until the server has ended that connection.
  ASSERT_TRUE(testing::PollUntil([&] {
    auto row =
        db_->QueryRow(Context::Background(),
                      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {victim});
    return row && *row && (**row)[0] == SQLValue("0");
  }));
  // The next statement gets a working connection, not the dead one.
  std::string next = ConnectionID(*db);
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, victim);
  EXPECT_EQ(db->OpenConnections(), 1);
}

TEST_F(MySQLTest, WaitingForAConnectionEndsWithTheContext) {
  auto db = OpenOrDie(MySQLPoolOptions{.maxOpen = 1});
  ASSERT_NE(db, nullptr);
  // The pool's one connection is held by a long statement until the test ends it.
  const std::string holderID = ConnectionID(*db);
  ASSERT_FALSE(holderID.empty());
  std::atomic<bool> holderDone{false};
  std::thread holder([&] {
    (void)db->QueryRow(Context::Background(), "SELECT SLEEP(60)", {});
    holderDone = true;
  });
  EXPECT_TRUE(testing::PollUntil([&] { return db->IdleConnections() == 0; }));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> waiting{false};
  std::atomic<bool> returned{false};
  Result<std::optional<SQLRow>> r;
  std::thread waiter([&, ctx = ctx] {
    waiting = true;
    r = db->QueryRow(ctx, "SELECT 1", {});
    returned = true;
  });
  EXPECT_TRUE(testing::PollUntil([&] { return waiting.load(); }));
  EXPECT_FALSE(returned) << "the statement ran without a free connection";
  cancel();
  const bool ended = testing::PollUntil([&] { return returned.load(); });
  // The wait ended while the connection was still held: by the context, not by a free
  // connection.
  EXPECT_TRUE(ended);
  EXPECT_FALSE(holderDone);
  (void)db_->Exec(Context::Background(), "KILL QUERY " + holderID, {});
  waiter.join();
  holder.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context canceled");
}

TEST(NewMySQL, ReportsEmptyMalformedAndRefusedConnections) {
  auto empty = NewMySQL("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "mysql dsn is empty");

  auto malformed = NewMySQL("u:pw@tcp(127.0.0.1:1)");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_NE(malformed.error().text().find("missing the slash"), std::string::npos);

  // Port 1 on loopback: nothing listens there.
  auto refused = NewMySQL("u:pw@tcp(127.0.0.1:1)/x?timeout=2s");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("Error 2002"), std::string::npos) << refused.error().text();
}

TEST(NewMySQL, WrongPasswordFailsTheFirstCheckWithoutShowingIt) {
  ORVALO_REQUIRE_TEST_DSN();
  std::string dsn = testdb::TestDSN();
  size_t colon = dsn.find(':');
  size_t at = dsn.find("@tcp(");
  ASSERT_NE(at, std::string::npos);
  std::string wrong = dsn.substr(0, colon + 1) + "not-the-password-xyz" + dsn.substr(at);
  auto db = NewMySQL(wrong);
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().text().find("Error 1045 (28000): Access denied"), std::string::npos)
      << db.error().text();
  EXPECT_EQ(db.error().text().find("not-the-password-xyz"), std::string::npos);
}

}  // namespace
}  // namespace orvalo

namespace orvalo {
namespace {

TEST_F(MySQLTest, TransactionCommitsWhenTheBodySucceedsAndRollsBackWhenItFails) {
  ContextPtr ctx = Context::Background();
  auto put = [&](MySQLTx& tx, const std::string& k) -> Status {
    auto r = tx.Exec("INSERT INTO " + table_ + " (k, v) VALUES (?, 'x')", {k});
    if (!r) return Fail(r.error());
    return Ok();
  };
  ASSERT_TRUE(db_->Transact(ctx, false, [&](MySQLTx& tx) { return put(tx, "kept"); }));
  Status failed = db_->Transact(ctx, true, [&](MySQLTx& tx) -> Status {
    if (Status st = put(tx, "undone"); !st) return st;
    auto seen = tx.QueryRow("SELECT COUNT(*) FROM " + table_, {});  // its own write counts
    EXPECT_TRUE(seen && seen->has_value() && (**seen)[0] == std::optional<std::string>("2"));
    return Fail("body failed");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "body failed");
  EXPECT_THROW((void)db_->Transact(ctx, false,
                                   [&](MySQLTx& tx) -> Status {
                                     (void)put(tx, "thrown");
                                     throw std::runtime_error("fault");
                                   }),
               std::runtime_error);
  EXPECT_EQ(db_->OpenConnections(), db_->IdleConnections());  // none left checked out
  auto keys = db_->QueryRow(ctx, "SELECT GROUP_CONCAT(k ORDER BY k) FROM " + table_, {});
  ASSERT_TRUE(keys && keys->has_value());
  EXPECT_EQ((**keys)[0], std::optional<std::string>("kept"));
}

}  // namespace
}  // namespace orvalo
