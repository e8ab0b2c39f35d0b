// A small MySQL connection pool over MariaDB Connector/C, with prepared statements only.
//
// Pool rules: at most `maxOpen` connections at once (further statements wait for a free
// one, or until their context ends), at most `maxIdle` kept open while unused, and every
// connection closed and replaced once it is `maxLifetime` old. A connection on which any
// call failed is closed, never reused: a connection the server dropped stays dead, and
// its prepared statements are gone with it. Statements are prepared on the connection
// that runs them (and kept there for reuse). An idle connection whose peer has closed the
// socket (server restart, idle time-out) is noticed before use and replaced, so the first
// statement after a server restart does not fail for that reason.
//
// Parameters are bound, never spliced into the statement text; every parameter and every
// column travels as text (NULL as std::nullopt).
//
// Thread-safety: all member functions may be called from any thread at once. Ownership:
// the pool owns its connections; it is shared (std::shared_ptr) and closes them when the
// last owner lets go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "storage/mysql_dsn.h"

namespace orvalo {

using SQLValue = std::optional<std::string>;  // std::nullopt is SQL NULL
using SQLRow = std::vector<SQLValue>;

struct MySQLPoolOptions {
  int maxOpen = 50;
  int maxIdle = 10;
  Duration maxLifetime = std::chrono::minutes(30);
};

// The server error number of a failed statement, carried as the error's payload.
struct MySQLErrorCode {
  unsigned code = 0;
};

class MySQLConn;
class MySQLTx;

class MySQL {
 public:
  MySQL(MySQLConfig cfg, MySQLPoolOptions opts, Clock& clock);
  ~MySQL();
  MySQL(const MySQL&) = delete;
  MySQL& operator=(const MySQL&) = delete;

  // Runs a statement that returns no rows; the number of affected rows.
  [[nodiscard]] Result<uint64_t> Exec(const ContextPtr& ctx, std::string_view sql,
                                      const std::vector<SQLValue>& params);

  // Runs a query and reads its first row (the rest is discarded); std::nullopt when the
  // query returns no row.
  [[nodiscard]] Result<std::optional<SQLRow>> QueryRow(const ContextPtr& ctx, std::string_view sql,
                                                       const std::vector<SQLValue>& params);

  // Runs a query and reads its rows, at most `maxRows` of them (the rest is discarded).
  [[nodiscard]] Result<std::vector<SQLRow>> QueryRows(const ContextPtr& ctx, std::string_view sql,
                                                      const std::vector<SQLValue>& params,
                                                      size_t maxRows);

  // Checks that a connection can be had and answers.
  [[nodiscard]] Status Ping(const ContextPtr& ctx);

  // Runs `body` inside one transaction on one connection (see MySQLTx below): COMMIT when
  // it succeeds, ROLLBACK when it fails (its error is returned) or throws (rethrown). With
  // `readCommitted`, the transaction runs at READ COMMITTED, so that a locking read keeps
  // no locks on the rows it looked at and did not take. A failed COMMIT is returned as the
  // error; the connection is then dropped.
  [[nodiscard]] Status Transact(const ContextPtr& ctx, bool readCommitted,
                                const std::function<Status(MySQLTx&)>& body);

  // Closes every idle connection; connections in use are closed when they come back.
  // Later statements fail.
  void Close();

  int OpenConnections() const;
  int IdleConnections() const;

 private:
  // Runs f(conn, ran) on a pooled connection; f sets `ran` once its statement reached the
  // server.
  template <class F>
  auto WithConn(const ContextPtr& ctx, F&& f)
      -> decltype(f(std::declval<MySQLConn&>(), std::declval<bool&>()));
  Result<std::unique_ptr<MySQLConn>> Acquire(const ContextPtr& ctx, bool* reused);
  void Release(std::unique_ptr<MySQLConn> conn, bool broken);

  const MySQLConfig cfg_;
  const MySQLPoolOptions opts_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<MySQLConn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// The statements of one transaction (MySQL::Transact); valid only inside its body, on the
// body's thread.
class MySQLTx {
 public:
  [[nodiscard]] Result<uint64_t> Exec(std::string_view sql, const std::vector<SQLValue>& params);
  [[nodiscard]] Result<std::optional<SQLRow>> QueryRow(std::string_view sql,
                                                       const std::vector<SQLValue>& params);

 private:
  friend class MySQL;
  explicit MySQLTx(MySQLConn& conn) : conn_(conn) {}
  MySQLConn& conn_;
};

// Opens a pool over the connection string `dsn` (ParseMySQLDSN) with the default pool
// settings and checks it with one ping on a background context, bounded only by what the
// connection string sets. Errors: "mysql dsn is empty"; the connection string's error;
// the server's error of the first check (the pool is closed then).
[[nodiscard]] Result<std::shared_ptr<MySQL>> NewMySQL(const std::string& dsn);

// The same with given pool settings and clock (tests).
[[nodiscard]] Result<std::shared_ptr<MySQL>> NewMySQLWithOptions(const std::string& dsn,
                                                                 MySQLPoolOptions opts,
                                                                 Clock& clock);

}  // namespace orvalo
