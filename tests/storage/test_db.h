// The real MariaDB of the tests: ORVALO_TEST_DSN (set by scripts/test.sh, or by
//   eval "$(bash scripts/start-mariadb.sh)"
// for a manual run). Tests that need it skip, and say why, when it is not set.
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
#include <string>

namespace orvalo::testdb {

inline std::string TestDSN() {
  const char* dsn = std::getenv("ORVALO_TEST_DSN");
  return dsn == nullptr ? std::string() : std::string(dsn);
}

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

// Skips the current test when no test database is configured.
#define ORVALO_REQUIRE_TEST_DSN()                    \
  do {                                               \
    if (::orvalo::testdb::TestDSN().empty()) {       \
      GTEST_SKIP() << ::orvalo::testdb::kSkipReason; \
    }                                                \
  } while (0)
