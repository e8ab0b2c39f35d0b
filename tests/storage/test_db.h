// The real MariaDB of the tests: ORVALO_TEST_DSN (set by scripts/test.sh, or by
//   eval "$(bash scripts/start-mariadb.sh)"
// for a manual run). Tests that need it skip, and say why, when it is not set; when
// ORVALO_REQUIRE_TEST_DSN is set (scripts/test.sh sets it, as CI does) they fail instead,
// so a run where the database tests did not run cannot pass.
//
// Several test processes share that one database and its one table, so a test that touches
// the table holds an exclusive file lock (one per DSN) for its whole run.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "storage/mysql.h"

namespace orvalo::testdb {

inline std::string TestDSN() {
  const char* dsn = std::getenv("ORVALO_TEST_DSN");
  return dsn == nullptr ? std::string() : std::string(dsn);
}

// Whether a database test that cannot run must fail rather than skip.
inline bool TestDSNRequired() {
  const char* v = std::getenv("ORVALO_REQUIRE_TEST_DSN");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

inline constexpr const char* kRequiredNote =
    " (ORVALO_REQUIRE_TEST_DSN is set: the database tests must run)";

inline constexpr const char* kSkipReason =
    "ORVALO_TEST_DSN is not set; start a server with: eval \"$(bash scripts/start-mariadb.sh)\"";

// Holds the lock for the table of one test database.
class TableLock {
 public:
  explicit TableLock(const std::string& dsn) {
    std::string path =
        "/tmp/orvalo-test-db-" + std::to_string(std::hash<std::string>{}(dsn)) + ".lock";
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~TableLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace orvalo::testdb

// Ends the current test for want of a database: a failure when ORVALO_REQUIRE_TEST_DSN is
// set, else a skip; `reason` says what is missing.
#define ORVALO_SKIP_WITHOUT_DB(reason)                             \
  do {                                                             \
    if (::orvalo::testdb::TestDSNRequired()) {                     \
      GTEST_FAIL() << (reason) << ::orvalo::testdb::kRequiredNote; \
    } else {                                                       \
      GTEST_SKIP() << (reason);                                    \
    }                                                              \
  } while (0)

// Ends the current test (skip, or failure when required) when no test database is
// configured.
#define ORVALO_REQUIRE_TEST_DSN()                            \
  do {                                                       \
    if (::orvalo::testdb::TestDSN().empty()) {               \
      ORVALO_SKIP_WITHOUT_DB(::orvalo::testdb::kSkipReason); \
    }                                                        \
  } while (0)

// The same when the MariaDB server program is missing (tests that start their own server).
#define ORVALO_REQUIRE_MARIADBD()                                                                \
  do {                                                                                           \
    if (std::system("command -v mariadbd >/dev/null 2>&1") != 0) {                               \
      ORVALO_SKIP_WITHOUT_DB("mariadbd is not installed (scripts/install-deps.sh installs it)"); \
    }                                                                                            \
  } while (0)

namespace orvalo::testdb {

// A test that owns the asynchronous task table (and the submission keys) of the test
// database: the table's lock held for the whole test, a connection, and the tables dropped
// so that each test starts afresh.
// A derived SetUp calls this one first and returns when it skipped or failed.
class FreshTaskTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALO_REQUIRE_TEST_DSN();
    lock_ = std::make_unique<TableLock>(TestDSN());
    auto db = NewMySQL(TestDSN());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = *db;
    for (const char* table : {"inference_async_task", "inference_submission_key"}) {
      ASSERT_TRUE(db_->Exec(bg_, std::string("DROP TABLE IF EXISTS ") + table, {}).has_value());
    }
  }
  bool Unready() const { return IsSkipped() || HasFatalFailure() || HasFailure(); }

  ContextPtr bg_ = Context::Background();
  std::unique_ptr<TableLock> lock_;
  std::shared_ptr<MySQL> db_;
};

}  // namespace orvalo::testdb
