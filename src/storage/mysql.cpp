#include "storage/mysql.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <cstring>
#include <exception>
#include <map>

namespace orvalo {
namespace {

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Error MakeError(unsigned code, const char* sqlstate, const char* message) {
  std::string state = (sqlstate != nullptr && *sqlstate != '\0') ? sqlstate : "HY000";
  return Error::WithPayload(fmt::format("Error {} ({}): {}", code, state, message),
                            MySQLErrorCode{code});
}

Error ConnError(MYSQL* h) { return MakeError(mysql_errno(h), mysql_sqlstate(h), mysql_error(h)); }

Error StmtError(MYSQL_STMT* s) {
  return MakeError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// Errors after which the connection itself is unusable, so a statement that failed this
// way before it ran may be retried on another connection.
bool IsConnectionLost(const Error& e) {
  const MySQLErrorCode* c = e.find<MySQLErrorCode>();
  if (c == nullptr) return false;
  switch (c->code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
    case ER_UNKNOWN_STMT_HANDLER:
      return true;
    default:
      return false;
  }
}

}  // namespace

// One open connection and the statements prepared on it. Move-only owner of the handles.
class MySQLConn {
 public:
  MySQLConn(MYSQL* h, Clock::TimePoint created) : h_(h), created_(created) {}
  ~MySQLConn() {
    for (auto& [sql, stmt] : stmts_) mysql_stmt_close(stmt);
    mysql_close(h_);
  }
  MySQLConn(const MySQLConn&) = delete;
  MySQLConn& operator=(const MySQLConn&) = delete;

  static Result<std::unique_ptr<MySQLConn>> Connect(const MySQLConfig& cfg, Clock::TimePoint now) {
    MYSQL* h = mysql_init(nullptr);
    if (h == nullptr) return Fail("mysql: out of memory");
    auto conn = std::make_unique<MySQLConn>(h, now);
    mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, cfg.charset.c_str());
    unsigned int t = 0;
    if (cfg.connectTimeout.count() > 0) {
      t = static_cast<unsigned int>(cfg.connectTimeout.count());
      mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    }
    if (cfg.readTimeout.count() > 0) {
      t = static_cast<unsigned int>(cfg.readTimeout.count());
      mysql_optionsv(h, MYSQL_OPT_READ_TIMEOUT, &t);
    }
    if (cfg.writeTimeout.count() > 0) {
      t = static_cast<unsigned int>(cfg.writeTimeout.count());
      mysql_optionsv(h, MYSQL_OPT_WRITE_TIMEOUT, &t);
    }
    unsigned int protocol = cfg.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol);
    my_bool off = 0;
    mysql_optionsv(h, MYSQL_OPT_LOCAL_INFILE, &off);
    my_bool on = 1;
    switch (cfg.tls) {
      case MySQLTLS::kOff:
        break;
      case MySQLTLS::kPreferred:
        mysql_ssl_set(h, nullptr, nullptr, nullptr, nullptr, nullptr);
        break;
      case MySQLTLS::kVerify:
        mysql_optionsv(h, MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_optionsv(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
        break;
      case MySQLTLS::kSkipVerify:
        mysql_optionsv(h, MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_optionsv(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
        break;
    }
    std::string init;
    if (!cfg.collation.empty()) {
      // The collation was checked to be a plain identifier by the parser.
      init = "SET collation_connection = '" + cfg.collation + "'";
      mysql_optionsv(h, MYSQL_INIT_COMMAND, init.c_str());
    }
    unsigned long flags = 0;
    if (cfg.clientFoundRows) flags |= CLIENT_FOUND_ROWS;
    const bool unix_socket = cfg.net == "unix";
    if (mysql_real_connect(h, unix_socket ? "localhost" : cfg.host.c_str(), cfg.user.c_str(),
                           cfg.password.c_str(), cfg.dbname.empty() ? nullptr : cfg.dbname.c_str(),
                           unix_socket ? 0 : cfg.port, unix_socket ? cfg.socket.c_str() : nullptr,
                           flags) == nullptr) {
      return Fail(ConnError(h));
    }
    return conn;
  }

  MYSQL* handle() { return h_; }
  Clock::TimePoint created() const { return created_; }

  // The statement prepared on this connection for `sql`, preparing it on first use.
  Result<MYSQL_STMT*> Prepare(std::string_view sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    MYSQL_STMT* s = mysql_stmt_init(h_);
    if (s == nullptr) return Fail(ConnError(h_));
    if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) {
      Error e = StmtError(s);
      mysql_stmt_close(s);
      return Fail(std::move(e));
    }
    stmts_.emplace(std::string(sql), s);
    return s;
  }

  // True when the server has closed the socket (or sent something unasked) while the
  // connection sat idle: it cannot serve a statement any more.
  bool PeerClosed() {
    int fd = static_cast<int>(mysql_get_socket(h_));
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    return n != 0;  // readable (EOF or unexpected data), error, or poll failure
  }

 private:
  MYSQL* h_;
  Clock::TimePoint created_;
  std::map<std::string, MYSQL_STMT*, std::less<>> stmts_;
};

MySQL::MySQL(MySQLConfig cfg, MySQLPoolOptions opts, Clock& clock)
    : cfg_(std::move(cfg)), opts_(opts), clock_(clock) {
  InitLibraryOnce();
}

MySQL::~MySQL() { Close(); }

void MySQL::Close() {
  std::vector<std::unique_ptr<MySQLConn>> doomed;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    doomed.swap(idle_);
  }
  cv_.notify_all();
}

int MySQL::OpenConnections() const {
  std::lock_guard lk(mu_);
  return open_;
}

int MySQL::IdleConnections() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(idle_.size());
}

Result<std::unique_ptr<MySQLConn>> MySQL::Acquire(const ContextPtr& ctx, bool* reused) {
  std::vector<std::unique_ptr<MySQLConn>> doomed;  // closed outside the lock
  std::unique_lock lk(mu_);
  while (true) {
    if (closed_) return Fail("sql: database is closed");
    if (ctx && ctx->Done()) return Fail(ctx->Err());
    while (!idle_.empty()) {
      std::unique_ptr<MySQLConn> c = std::move(idle_.back());
      idle_.pop_back();
      if (clock_.Now() - c->created() >= opts_.maxLifetime || c->PeerClosed()) {
        open_--;
        doomed.push_back(std::move(c));
        continue;
      }
      *reused = true;
      return c;
    }
    if (open_ < opts_.maxOpen) {
      open_++;
      lk.unlock();
      doomed.clear();
      auto c = MySQLConn::Connect(cfg_, clock_.Now());
      if (!c) {
        lk.lock();
        open_--;
        lk.unlock();
        cv_.notify_one();
        return Fail(c.error());
      }
      *reused = false;
      return std::move(*c);
    }
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
}

void MySQL::Release(std::unique_ptr<MySQLConn> conn, bool broken) {
  {
    std::lock_guard lk(mu_);
    bool keep = !broken && !closed_ && clock_.Now() - conn->created() < opts_.maxLifetime &&
                static_cast<int>(idle_.size()) < opts_.maxIdle;
    if (keep) {
      idle_.push_back(std::move(conn));
    } else {
      open_--;
    }
  }
  cv_.notify_one();
  // A connection not kept is closed here, outside the lock.
}

template <class F>
auto MySQL::WithConn(const ContextPtr& ctx, F&& f)
    -> decltype(f(std::declval<MySQLConn&>(), std::declval<bool&>())) {
  // A reused connection that turns out dead before the statement ran is replaced and the
  // statement tried again; at most three tries.
  for (int attempt = 1;; attempt++) {
    bool reused = false;
    auto conn = Acquire(ctx, &reused);
    if (!conn) return Fail(conn.error());
    bool ran = false;  // set by f once the statement went to the server
    auto r = f(**conn, ran);
    bool ok = r.has_value();
    Release(std::move(*conn), !ok);
    if (ok || ran || !reused || attempt >= 3 || !IsConnectionLost(r.error())) return r;
  }
}

namespace {

Status BindParams(MYSQL_STMT* s, const std::vector<SQLValue>& params,
                  std::vector<MYSQL_BIND>& binds, std::vector<unsigned long>& lengths) {
  unsigned long want = mysql_stmt_param_count(s);
  if (want != params.size()) {
    return Fail(fmt::format("sql: expected {} arguments, got {}", want, params.size()));
  }
  if (params.empty()) return Ok();
  binds.assign(params.size(), MYSQL_BIND{});
  lengths.assign(params.size(), 0);
  for (size_t i = 0; i < params.size(); i++) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    if (!params[i]) {
      b.buffer_type = MYSQL_TYPE_NULL;
      continue;
    }
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(params[i]->data());
    b.buffer_length = params[i]->size();
    lengths[i] = params[i]->size();
    b.length = &lengths[i];
  }
  if (mysql_stmt_bind_param(s, binds.data()) != 0) return Fail(StmtError(s));
  return Ok();
}

}  // namespace

namespace {

// Runs a statement that returns no rows on `c`; sets `ran` once it went to the server.
Result<uint64_t> ExecOn(MySQLConn& c, std::string_view sql, const std::vector<SQLValue>& params,
                        bool& ran) {
  {
    auto s = c.Prepare(sql);
    if (!s) return Fail(s.error());
    std::vector<MYSQL_BIND> binds;
    std::vector<unsigned long> lengths;
    if (Status st = BindParams(*s, params, binds, lengths); !st) return Fail(st.error());
    ran = true;
    if (mysql_stmt_execute(*s) != 0) {
      Error e = StmtError(*s);
      mysql_stmt_reset(*s);
      return Fail(std::move(e));
    }
    uint64_t affected = static_cast<uint64_t>(mysql_stmt_affected_rows(*s));
    if (mysql_stmt_field_count(*s) > 0) {
      // A statement that returned rows anyway: drain them so the connection stays in step.
      if (mysql_stmt_store_result(*s) != 0) return Fail(StmtError(*s));
      mysql_stmt_free_result(*s);
    }
    return affected;
  }
}

// Runs a query on `c` and reads at most `maxRows` of its rows; sets `ran` once it went to
// the server.
Result<std::vector<SQLRow>> QueryRowsOn(MySQLConn& c, std::string_view sql,
                                        const std::vector<SQLValue>& params, bool& ran,
                                        size_t maxRows) {
  auto s = c.Prepare(sql);
  if (!s) return Fail(s.error());
  MYSQL_STMT* st = *s;
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  if (Status bs = BindParams(st, params, binds, lengths); !bs) return Fail(bs.error());
  ran = true;
  if (mysql_stmt_execute(st) != 0) return Fail(StmtError(st));
  // Buffered, so that the statement is clean for its next run whatever is read here.
  if (mysql_stmt_store_result(st) != 0) {
    Error e = StmtError(st);
    mysql_stmt_free_result(st);
    return Fail(std::move(e));
  }
  auto fail = [&]() -> Result<std::vector<SQLRow>> {
    Error e = StmtError(st);
    mysql_stmt_free_result(st);
    return Fail(std::move(e));
  };
  unsigned int ncols = mysql_stmt_field_count(st);
  // Bind zero-length buffers first to learn each column's length, then fetch each column
  // whole: the JSON columns may be long.
  std::vector<MYSQL_BIND> out(ncols);
  std::vector<unsigned long> lens(ncols, 0);
  std::vector<my_bool> nulls(ncols, 0);
  std::vector<my_bool> errs(ncols, 0);
  for (unsigned int i = 0; i < ncols; i++) {
    std::memset(&out[i], 0, sizeof out[i]);
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].length = &lens[i];
    out[i].is_null = &nulls[i];
    out[i].error = &errs[i];
  }
  if (ncols > 0 && mysql_stmt_bind_result(st, out.data()) != 0) return fail();
  std::vector<SQLRow> rows;
  while (rows.size() < maxRows) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return fail();
    SQLRow row(ncols);
    for (unsigned int i = 0; i < ncols; i++) {
      if (nulls[i]) continue;
      std::string v(lens[i], '\0');
      if (lens[i] > 0) {
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long got = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = v.data();
        b.buffer_length = v.size();
        b.length = &got;
        if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return fail();
      }
      row[i] = std::move(v);
    }
    rows.push_back(std::move(row));
  }
  mysql_stmt_free_result(st);
  return rows;
}

// Runs a query on `c` and reads its first row; sets `ran` once it went to the server.
Result<std::optional<SQLRow>> QueryRowOn(MySQLConn& c, std::string_view sql,
                                         const std::vector<SQLValue>& params, bool& ran) {
  auto rows = QueryRowsOn(c, sql, params, ran, 1);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<SQLRow>();
  return std::optional<SQLRow>(std::move(rows->front()));
}

}  // namespace

Result<uint64_t> MySQL::Exec(const ContextPtr& ctx, std::string_view sql,
                             const std::vector<SQLValue>& params) {
  return WithConn(ctx, [&](MySQLConn& c, bool& ran) { return ExecOn(c, sql, params, ran); });
}

Result<std::optional<SQLRow>> MySQL::QueryRow(const ContextPtr& ctx, std::string_view sql,
                                              const std::vector<SQLValue>& params) {
  return WithConn(ctx, [&](MySQLConn& c, bool& ran) { return QueryRowOn(c, sql, params, ran); });
}

Result<std::vector<SQLRow>> MySQL::QueryRows(const ContextPtr& ctx, std::string_view sql,
                                             const std::vector<SQLValue>& params,
                                             size_t maxRows) {
  return WithConn(ctx, [&](MySQLConn& c, bool& ran) {
    return QueryRowsOn(c, sql, params, ran, maxRows);
  });
}

Status MySQL::Ping(const ContextPtr& ctx) {
  std::exception_ptr fault;  // rethrown once the connection went back to the pool
  auto r = WithConn(ctx, [&](MySQLConn& c, bool& ran) -> Result<int> {
    ran = false;  // a ping changes nothing: safe to try again
    if (mysql_ping(c.handle()) != 0) return Fail(ConnError(c.handle()));
    return 0;
  });
  if (fault) std::rethrow_exception(fault);
  if (!r) return Fail(r.error());
  return Ok();
}

// ---- transactions ----

Result<uint64_t> MySQLTx::Exec(std::string_view sql, const std::vector<SQLValue>& params) {
  bool ran = false;
  return ExecOn(conn_, sql, params, ran);
}

Result<std::optional<SQLRow>> MySQLTx::QueryRow(std::string_view sql,
                                                const std::vector<SQLValue>& params) {
  bool ran = false;
  return QueryRowOn(conn_, sql, params, ran);
}

Status MySQL::Transact(const ContextPtr& ctx, bool readCommitted,
                       const std::function<Status(MySQLTx&)>& body) {
  // Transaction control goes as plain text: it takes no parameters.
  auto control = [](MySQLConn& c, const char* sql) -> Status {
    if (mysql_real_query(c.handle(), sql, std::strlen(sql)) != 0) return Fail(ConnError(c.handle()));
    return Ok();
  };
  std::exception_ptr fault;  // rethrown once the connection went back to the pool
  auto r = WithConn(ctx, [&](MySQLConn& c, bool& ran) -> Result<int> {
    if (readCommitted) {
      if (Status st = control(c, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"); !st) {
        return Fail(st.error());
      }
    }
    if (Status st = control(c, "START TRANSACTION"); !st) return Fail(st.error());
    ran = true;  // from here on the body's statements may have run: never tried again
    MySQLTx tx(c);
    Status st;
    try {
      st = body(tx);
    } catch (...) {
      (void)control(c, "ROLLBACK");
      fault = std::current_exception();
      return Fail("transaction body faulted");
    }
    if (!st) {
      // A connection that cannot roll back is dropped (the failure marks it broken), and
      // the server rolls back what it held when it closes.
      (void)control(c, "ROLLBACK");
      return Fail(st.error());
    }
    if (Status committed = control(c, "COMMIT"); !committed) return Fail(committed.error());
    return 0;
  });
  if (fault) std::rethrow_exception(fault);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::shared_ptr<MySQL>> NewMySQLWithOptions(const std::string& dsn, MySQLPoolOptions opts,
                                                   Clock& clock) {
  if (dsn.empty()) return Fail("mysql dsn is empty");
  auto cfg = ParseMySQLDSN(dsn);
  if (!cfg) return Fail(cfg.error());
  auto db = std::make_shared<MySQL>(std::move(*cfg), opts, clock);
  if (Status st = db->Ping(Context::Background()); !st) {
    db->Close();
    return Fail(st.error());
  }
  return db;
}

Result<std::shared_ptr<MySQL>> NewMySQL(const std::string& dsn) {
  return NewMySQLWithOptions(dsn, MySQLPoolOptions{}, RealClock());
}

}  // namespace orvalo
