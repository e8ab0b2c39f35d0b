// The MySQL connection string in its usual form:
//
//   [user[:password]@][protocol[(address)]]/dbname[?name=value&...]
//
// with protocol "tcp" (address "host:port", "[v6addr]:port", or a bare host for port 3306)
// or "unix" (address = socket path). Without a protocol the server is tcp 127.0.0.1:3306.
// The password runs from the first ':' to the last '@' before the address, so it may
// itself hold '@' and ':'; the database name and parameter values may be %-escaped.
//
// Parameters honoured: "charset" (the first of a comma list), "collation", "timeout"
// (connect, default 10s), "readTimeout", "writeTimeout" (default 30s each; durations such
// as "5s", "1m30s", "500ms"),
// "tls" ("true", "false", "skip-verify", "preferred"), "clientFoundRows". Other commonly
// used ones ("parseTime", "loc", "allowNativePasswords", "multiStatements",
// "interpolateParams", ...) are accepted and have no effect here (every value is read as
// text); boolean ones must still hold a boolean. Unknown parameters are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvalo {

enum class MySQLTLS { kOff, kPreferred, kVerify, kSkipVerify };

struct MySQLConfig {
  std::string user;
  std::string password;
  std::string net = "tcp";  // "tcp" or "unix"
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;  // for "unix"
  std::string dbname;
  std::string charset = "utf8mb4";
  std::string collation;                   // empty: the server's default for the charset
  // A paused or unreachable server must not hold a statement for ever: without these
  // parameters in the connection string the defaults below apply; an explicit 0 means no
  // time-out.
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  MySQLTLS tls = MySQLTLS::kOff;
  bool clientFoundRows = false;
};

// Parses a connection string; a malformed one is an error that says what is wrong (and
// never shows the password).
[[nodiscard]] Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn);

// A duration in the common text form ("300ms", "5s", "1m30s", "1.5h"); whole seconds are
// rounded up, since the client library takes seconds. An error for anything else.
[[nodiscard]] Result<std::chrono::seconds> ParseDSNDuration(std::string_view text);

}  // namespace orvalo
