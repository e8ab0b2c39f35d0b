/*
 * Turns a MySQL connection string into the MySQLConfig that the pool later connects with; it opens
 * no connection itself. ParseMySQLDSN cuts the text into credentials, network and address,
 * database name and parameters, then hands the address to ParseAddress and the text after '?' to
 * ParseParams, which feeds ApplyParam one decoded pair at a time. The helpers write straight into
 * one shared config and may leave it half filled when they fail, which is harmless because the
 * caller then returns the error and drops it. The network name has to be settled before the
 * address is read, since a socket path and a host with port follow different rules.
 */
#include "storage/mysql_dsn.h"

#include <charconv>
#include <cmath>

#include "base/mask.h"

namespace orvalo {
namespace {

// Returns -1 for a character that is no hex digit, so a caller has to test the result before doing
// arithmetic with it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding; `plus_is_space` for query values.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // The length test stands first so that the two digits are read only when they exist: "%4" at
      // the end of the text is refused, not read past.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      // For "%2F" this gives 2 * 16 + 15 = 47, the character '/'. The decoded byte is not looked
      // at again, so "%252F" becomes "%2F" and stays so.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Accepts just these spellings: "tRUE", "yes" and an empty value are errors, and the message names
// the parameter.
Result<bool> ParseBool(std::string_view name, std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return false;
  return Fail("invalid DSN: invalid bool value for " + std::string(name) + ": " + std::string(v));
}

// Guards text that ends up inside SQL: the connect code puts the collation between quotes in a SET
// statement, so letting a quote or backslash through here would change that statement. An empty
// name is refused too; leaving the parameter out is the way to ask for no collation.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status ApplyParam(MySQLConfig& cfg, std::string_view name, const std::string& value) {
  if (name == "charset") {
    // A comma list means "the first one the server knows"; the client library takes one.
    std::string first = value.substr(0, value.find(','));
    // With "utf8mb4,utf8" the name tested and kept is "utf8mb4". A value that starts with a comma
    // yields an empty first name and fails.
    if (!IsIdentifier(first)) return Fail("invalid DSN: invalid charset \"" + value + "\"");
    cfg.charset = first;
  } else if (name == "collation") {
    if (!IsIdentifier(value)) return Fail("invalid DSN: invalid collation \"" + value + "\"");
    cfg.collation = value;
  } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
    // A result of 0 makes the connect code leave that client option unset, so "timeout=0" means
    // that the library's own behaviour applies.
    auto d = ParseDSNDuration(value);
    if (!d) return Fail("invalid DSN: " + std::string(name) + ": " + d.error().text());
    if (name == "timeout")
      cfg.connectTimeout = *d;
    else if (name == "readTimeout")
      cfg.readTimeout = *d;
    else
      cfg.writeTimeout = *d;
  } else if (name == "tls") {
    // Does not go through ParseBool, because the value may also be a mode name. The short forms
    // "t" and "f" are therefore errors here, while an empty value turns TLS off.
    if (value == "true" || value == "TRUE" || value == "True" || value == "1") {
      cfg.tls = MySQLTLS::kVerify;
    } else if (value == "false" || value == "FALSE" || value == "False" || value == "0" ||
               value.empty()) {
      cfg.tls = MySQLTLS::kOff;
    } else if (value == "skip-verify") {
      cfg.tls = MySQLTLS::kSkipVerify;
    } else if (value == "preferred") {
      cfg.tls = MySQLTLS::kPreferred;
    } else {
      return Fail("invalid DSN: invalid value for tls: \"" + value +
                  "\" (use true, false, skip-verify or preferred)");
    }
  } else if (name == "clientFoundRows") {
    auto b = ParseBool(name, value);
    if (!b) return Fail(b.error());
    cfg.clientFoundRows = *b;
  } else if (name == "parseTime" || name == "allowNativePasswords" || name == "allowOldPasswords" ||
             name == "allowCleartextPasswords" || name == "allowAllFiles" ||
             name == "columnsWithAlias" || name == "interpolateParams" ||
             name == "multiStatements" || name == "rejectReadOnly" || name == "checkConnLiveness" ||
             name == "allowFallbackToPlaintext") {
    // Accepted without effect: every column is read as text and statements are always
    // prepared one at a time. The value must still be a boolean.
    auto b = ParseBool(name, value);
    if (!b) return Fail(b.error());
  }
  // "loc", "maxAllowedPacket", "serverPubKey", "connectionAttributes" and unknown
  // parameters have no effect here.
  return Ok();
}

// Splits at '&' and '=' before decoding, so a value can carry those characters as %26 and %3D.
// Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped. When a parameter is
// repeated, the later value overwrites the earlier one.
Status ParseParams(MySQLConfig& cfg, std::string_view params) {
  size_t pos = 0;
  while (pos <= params.size()) {
    size_t amp = params.find('&', pos);
    if (amp == std::string_view::npos) amp = params.size();
    std::string_view pair = params.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) {
      if (amp == params.size()) break;
      continue;
    }
    // The first '=' ends the name; further ones belong to the value.
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return Fail("invalid DSN: parameter \"" + std::string(pair) + "\" has no value");
    }
    auto name = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(pair.substr(eq + 1), true);
    if (!name || !value) {
      return Fail("invalid DSN: " + (name ? value.error() : name.error()).text() +
                  " (did you forget to escape a parameter value?)");
    }
    Status st = ApplyParam(cfg, *name, *value);
    if (!st) return st;
    if (amp == params.size()) break;
  }
  return Ok();
}

Status ParseAddress(MySQLConfig& cfg, std::string_view addr) {
  // Handled before the checks below, so a socket path may hold '@', ':' or brackets.
  if (cfg.net == "unix") {
    if (addr.empty()) addr = "/tmp/mysql.sock";
    cfg.socket = std::string(addr);
    return Ok();
  }
  if (addr.empty()) return Ok();  // defaults
  if (addr.find('@') != std::string_view::npos) {
    // Credentials written inside the address: refused without showing them.
    return Fail(
        "invalid DSN: the address holds an '@' (credentials go first: "
        "user:password@tcp(host:port)/dbname)");
  }
  std::string_view host = addr;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:3307" gives host
  // "::1" and port "3307".
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return Fail("invalid DSN: address " + std::string(addr) + ": missing ']'");
    }
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return Fail("invalid DSN: address " + std::string(addr) + ": unexpected text after ']'");
      }
      port = rest.substr(1);
    }
  } else {
    size_t colon = addr.rfind(':');
    if (colon != std::string_view::npos) {
      if (addr.find(':') != colon) {
        return Fail("invalid DSN: address " + std::string(addr) +
                    ": too many colons (write IPv6 addresses as [addr]:port)");
      }
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
    }
  }
  // A missing part keeps the config's default: ":3307" changes the port alone, "db1" the host
  // alone.
  if (!host.empty()) cfg.host = std::string(host);
  // The test for a final ':' makes "db1:" an error instead of silently using the default port.
  if (!port.empty() || addr.back() == ':') {
    unsigned p = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first character that is no digit, so "33x6" would read as 33;
    // comparing the end pointer catches that. A number too large for unsigned is reported through
    // r.ec.
    if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p == 0 ||
        p > 65535) {
      return Fail("invalid DSN: address " + std::string(addr) + ": invalid port \"" +
                  std::string(port) + "\"");
    }
    cfg.port = p;
  }
  return Ok();
}

}  // namespace

// Reads a sum of number and unit pairs: "1h30m" is 3600 s + 1800 s = 5400 s. A bare number is
// refused except for "0", and so is a minus sign.
Result<std::chrono::seconds> ParseDSNDuration(std::string_view text) {
  std::string_view s = text;
  // Quotes the whole input, because s is eaten up as the loop goes on.
  auto bad = [&] { return Fail("invalid duration \"" + std::string(text) + "\""); };
  if (s.empty()) return bad();
  if (s.front() == '-') return bad();
  if (s.front() == '+') s.remove_prefix(1);
  if (s == "0") return std::chrono::seconds(0);
  if (s.empty()) return bad();
  long double nanos = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) i++;
    std::string_view num = s.substr(0, i);
    if (num.empty() || num == "." || num.find('.') != num.rfind('.')) return bad();
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) j++;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return bad();
    long double v = std::strtold(std::string(num).c_str(), nullptr);
    nanos += v * scale;
  }
  // Rounds up, as the config holds whole seconds: "1500ms" becomes 2 s. Rounding down would turn
  // "500ms" into 0, which the connect code takes as no limit set.
  long double secs = std::ceil(nanos / 1e9L);
  // Has to come before the cast: a value beyond int64_t, or the infinity that strtold returns for
  // a huge number, must not be converted.
  if (secs > 365.0L * 24 * 3600) return bad();
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn) {
  MySQLConfig cfg;
  if (dsn.empty()) return Fail("invalid DSN: empty");

  // Split "credentials@server" from "/dbname?params". With a protocol in parentheses the
  // address ends at its ')', so the password, the socket path and the parameters may all
  // hold '/'. Otherwise the database part starts at the last '/'. The same split as the
  // masking of printed connection strings, so no password part is ever shown.
  std::string_view head;
  std::string_view tail;
  size_t at = std::string_view::npos;
  size_t server_start = 0;
  size_t paren = std::string_view::npos;
  // The earliest marker wins, and a plain '@' in the password does not count. In
  // "app:p@ss@tcp(db1:3307)/orders" the split is at index 8, so the password is "p@ss".
  for (std::string_view proto : {"@tcp(", "@unix("}) {
    size_t p = dsn.find(proto);
    if (p != std::string_view::npos && (at == std::string_view::npos || p < at)) at = p;
  }
  if (at != std::string_view::npos) {
    server_start = at + 1;
    paren = dsn.find('(', server_start);
  } else if (dsn.starts_with("tcp(") || dsn.starts_with("unix(")) {
    paren = dsn.find('(');
  }
  if (paren != std::string_view::npos) {
    size_t close = dsn.find(')', paren);
    if (close == std::string_view::npos) {
      return Fail("invalid DSN: network address not terminated (missing closing brace)");
    }
    if (close + 1 >= dsn.size() || dsn[close + 1] != '/') {
      return Fail("invalid DSN: missing the slash separating the database name");
    }
    head = dsn.substr(0, close + 1);
    // Skips both ')' and '/'. When nothing follows, the tail is empty and so is the database name;
    // the connection then selects no database.
    tail = dsn.substr(close + 2);
  } else {
    // In this form a '/' inside a parameter value has to be written %2F, or the split lands in the
    // parameters.
    size_t slash = dsn.rfind('/');
    if (slash == std::string_view::npos) {
      return Fail("invalid DSN: missing the slash separating the database name");
    }
    head = dsn.substr(0, slash);
    tail = dsn.substr(slash + 1);
    at = head.rfind('@');
    server_start = at == std::string_view::npos ? 0 : at + 1;
  }

  if (at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    // The first ':' ends the user name, so a password may hold more of them. Both parts are taken
    // literally, without %XX decoding.
    size_t colon = cred.find(':');
    cfg.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) cfg.password = std::string(cred.substr(colon + 1));
  }
  std::string_view server = head.substr(server_start);
  std::string_view addr;
  size_t open = server.find('(');
  if (open != std::string_view::npos) {
    if (server.back() != ')') {
      return Fail("invalid DSN: network address not terminated (missing closing brace)");
    }
    // Drops the network name and both parentheses: for "tcp(db1:3307)" the length is 13 - 3 - 2 =
    // 8, which leaves "db1:3307".
    addr = server.substr(open + 1, server.size() - open - 2);
    server = server.substr(0, open);
  } else if (server.find(')') != std::string_view::npos) {
    return Fail("invalid DSN: did you forget to escape a parameter value?");
  }
  if (!server.empty()) cfg.net = std::string(server);
  if (cfg.net != "tcp" && cfg.net != "unix") {
    // With its '@' left out, "user:password" stands where the network name goes.
    std::string shown = cfg.net.substr(0, cfg.net.find(':'));
    // For "root:abc/orders" the message shows "root:" followed by the mask. A name without ':' is
    // shown whole.
    if (shown.size() < cfg.net.size()) shown += ":" + std::string(kMask);
    return Fail("invalid DSN: unknown network \"" + shown + "\" (use tcp or unix)");
  }
  Status st = ParseAddress(cfg, addr);
  if (!st) return Fail(st.error());

  size_t qm = tail.find('?');
  std::string_view db = tail.substr(0, qm);
  // Tested before decoding, so a database name that really holds a slash can be given with %2F.
  if (db.find('/') != std::string_view::npos) {
    return Fail("invalid DSN: database name \"" + std::string(db) + "\" holds a '/'");
  }
  auto name = Unescape(db, false);
  if (!name) return Fail("invalid DSN: database name: " + name.error().text());
  cfg.dbname = *name;
  if (qm != std::string_view::npos) {
    Status pst = ParseParams(cfg, tail.substr(qm + 1));
    if (!pst) return Fail(pst.error());
  }
  return cfg;
}

}  // namespace orvalo
