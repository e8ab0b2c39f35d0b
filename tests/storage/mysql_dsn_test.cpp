/*
 * Checks three functions against tables of sample strings: ParseMySQLDSN, which splits a
 * connection string into fields or returns an error, MaskDSN, which hides the password for
 * display, and ParseDSNDuration, which reads time-outs. The parser and the mask are tested
 * together where they must agree: a string the parser refuses must not give up its password
 * through the error text or through the masked form. Everything here works on plain strings, so no
 * server is needed.
 */
#include "storage/mysql_dsn.h"

#include <gtest/gtest.h>

#include "base/mask.h"

namespace orvalo {
namespace {

// One accepted string and the fields it must parse into. Rows are filled by position, so a new
// field has to go into the same place in every row.
struct GoodCase {
  const char* dsn;
  const char* user;
  const char* password;
  const char* net;
  const char* host;
  // A string that names no port expects 3306, as in tcp(dbhost).
  unsigned port;
  const char* socket;
  const char* db;
};

TEST(ParseMySQLDSN, AcceptsTheUsualForms) {
  // The row with the awkward password shows the split: the user ends at the first ':', and the
  // password runs to the last '@' before the address, so "u:p@s:s/w?r(d)@tcp(h:2)/x" gives
  // "p@s:s/w?r(d)". Brackets around an IPv6 host are dropped, and %20 in the database name becomes
  // a space.
  const GoodCase cases[] = {
      {"u:p@tcp(127.0.0.1:3307)/orvalo", "u", "p", "tcp", "127.0.0.1", 3307, "", "orvalo"},
      {"u:p@tcp(db.example:3306)/orvalo?charset=utf8mb4&parseTime=True&loc=Local", "u", "p", "tcp",
       "db.example", 3306, "", "orvalo"},
      {"u:p@tcp(dbhost)/x", "u", "p", "tcp", "dbhost", 3306, "", "x"},
      {"u:p@tcp([::1]:3310)/x", "u", "p", "tcp", "::1", 3310, "", "x"},
      {"u:p@/x", "u", "p", "tcp", "127.0.0.1", 3306, "", "x"},
      {"u@tcp(h:1)/x", "u", "", "tcp", "h", 1, "", "x"},
      {"/x", "", "", "tcp", "127.0.0.1", 3306, "", "x"},
      {"u:p@tcp(h:1)/", "u", "p", "tcp", "h", 1, "", ""},
      // Passwords may hold '@', ':', '/', '?' and parentheses.
      {"u:p@s:s/w?r(d)@tcp(h:2)/x", "u", "p@s:s/w?r(d)", "tcp", "h", 2, "", "x"},
      {"u:p@unix(/var/run/mysqld/mysqld.sock)/x", "u", "p", "unix", "127.0.0.1", 3306,
       "/var/run/mysqld/mysqld.sock", "x"},
      {"u:p@unix/x", "u", "p", "unix", "127.0.0.1", 3306, "/tmp/mysql.sock", "x"},
      // An unescaped '/' in a parameter value after the address.
      {"u:p@tcp(h:1)/x?loc=Asia/Shanghai", "u", "p", "tcp", "h", 1, "", "x"},
      {"u:p@tcp(h:1)/my%20db", "u", "p", "tcp", "h", 1, "", "my db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto cfg = ParseMySQLDSN(c.dsn);
    // Fatal, because the checks below dereference cfg; a refused string therefore also ends the
    // loop before the later rows.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(cfg->user, c.user);
    EXPECT_EQ(cfg->password, c.password);
    EXPECT_EQ(cfg->net, c.net);
    EXPECT_EQ(cfg->host, c.host);
    EXPECT_EQ(cfg->port, c.port);
    EXPECT_EQ(cfg->socket, c.socket);
    EXPECT_EQ(cfg->dbname, c.db);
  }
}

TEST(ParseMySQLDSN, HonoursParameters) {
  // Of the charset list "latin1,utf8" the first entry is taken, and a parameter the parser does
  // not know is passed over without an error.
  auto cfg = ParseMySQLDSN(
      "u:p@tcp(h:1)/x?charset=latin1,utf8&collation=latin1_swedish_ci&timeout=1500ms&"
      "readTimeout=1m30s&writeTimeout=2s&tls=skip-verify&clientFoundRows=true&parseTime=false&"
      "loc=UTC&unknownThing=whatever");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->charset, "latin1");
  EXPECT_EQ(cfg->collation, "latin1_swedish_ci");
  EXPECT_EQ(cfg->connectTimeout, std::chrono::seconds(2));  // rounded up
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(cfg->readTimeout, std::chrono::seconds(90));
  EXPECT_EQ(cfg->writeTimeout, std::chrono::seconds(2));
  EXPECT_EQ(cfg->tls, MySQLTLS::kSkipVerify);
  EXPECT_TRUE(cfg->clientFoundRows);

  // The same address with no parameters shows what each setting falls back to.
  auto defaults = ParseMySQLDSN("u:p@tcp(h:1)/x");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->charset, "utf8mb4");
  EXPECT_EQ(defaults->tls, MySQLTLS::kOff);
  // Without time-outs in the string a stalled server still cannot hold a statement for ever.
  EXPECT_EQ(defaults->connectTimeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults->readTimeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults->writeTimeout, std::chrono::seconds(30));
  // An explicit 0 is kept as zero and is not replaced by the 30 second default.
  EXPECT_EQ(ParseMySQLDSN("u:p@tcp(h:1)/x?readTimeout=0")->readTimeout, std::chrono::seconds(0));
  EXPECT_EQ(ParseMySQLDSN("u:p@tcp(h:1)/x?tls=true")->tls, MySQLTLS::kVerify);
  EXPECT_EQ(ParseMySQLDSN("u:p@tcp(h:1)/x?tls=preferred")->tls, MySQLTLS::kPreferred);
}

struct BadCase {
  const char* dsn;
  const char* want;  // a part of the error text
};

TEST(ParseMySQLDSN, RefusesMalformedStringsClearly) {
  // Without an '@' before the address, the text ahead of the slash is taken for the network name,
  // so "u:secret/x" fails as an unknown network. The message quotes that text, which is why the
  // password inside it has to appear as ******. An IPv6 host with a port needs brackets:
  // "::1:3306" has too many colons to tell where the port starts.
  const BadCase cases[] = {
      {"", "empty"},
      {"u:secret@tcp(h:1)", "missing the slash"},
      {"u:secret@tcp(h:1)x", "missing the slash"},
      {"u:secret@tcp(h:1/x", "missing closing brace"},
      {"u:secret@udp(h:1)/x", "unknown network \"udp\""},
      {"u:secret@tcp(h:99999)/x", "invalid port"},
      {"u:secret@tcp(h:abc)/x", "invalid port"},
      {"u:secret@tcp(::1:3306)/x", "too many colons"},
      {"u:secret@tcp(h:1)/x?timeout=5", "invalid duration"},
      {"u:secret@tcp(h:1)/x?readTimeout=-1s", "invalid duration"},
      {"u:secret@tcp(h:1)/x?tls=maybe", "invalid value for tls"},
      {"u:secret@tcp(h:1)/x?parseTime=yes", "invalid bool value for parseTime"},
      {"u:secret@tcp(h:1)/x?charset=utf8;DROP", "invalid charset"},
      {"u:secret@tcp(h:1)/x?collation=a'b", "invalid collation"},
      {"u:secret@tcp(h:1)/x?timeout", "has no value"},
      {"u:secret@tcp(h:1)/x?loc=%zz", "invalid URL escape"},
      {"u:secret@tcp(h:1)/a/b", "holds a '/'"},
      {"no-slash-at-all", "missing the slash"},
      // A password whose '@' is missing, misplaced or after the database name.
      {"u:secret/x", "unknown network \"u:******\""},
      {"u:secret", "missing the slash"},
      {"u:secret/x?tls=a@b", "unknown network \"u:******\""},
      {"u:secret/more/x@h", "unknown network \"u:******\""},
      {"u@v:secret/x", "unknown network \"v:******\""},
      {"u:secret(h:1)/x", "unknown network \"u:******\""},
      {"tcp(u:secret@h)/x", "the address holds an '@'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto cfg = ParseMySQLDSN(c.dsn);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_NE(cfg.error().text().find(c.want), std::string::npos) << cfg.error().text();
    // Holds for each row, whatever the reason for refusal, since an error text may end up in a
    // log. New rows should use "secret" as the password, or this check and the next one prove
    // nothing for them.
    EXPECT_EQ(cfg.error().text().find("secret"), std::string::npos) << cfg.error().text();
    EXPECT_EQ(MaskDSN(c.dsn).find("secret"), std::string::npos) << MaskDSN(c.dsn);
  }
}

// The masked form the settings print-out shows: only the password goes, whatever the
// shape of the string (also the ones the parser refuses); strings without one stay whole.
TEST(MaskDSN, HidesThePasswordInEveryShape) {
  // Each pair is the input and its masked form. Where the password itself holds a '/', as in
  // "orvalo:Pa55/word-Mark/orvalo@h", the mask reaches to the last slash, so no tail of it is left
  // showing. A colon inside an address, as in "tcp(h:1)/x", starts no password.
  const std::pair<const char*, const char*> cases[] = {
      {"orvalo:Pa55word-Mark/orvalo", "orvalo:******/orvalo"},
      {"orvalo:Pa55word-Mark", "orvalo:******"},
      {"orvalo:Pa55word-Mark/orvalo?tls=a@b", "orvalo:******/orvalo?tls=a@b"},
      {"orvalo:Pa55/word-Mark/orvalo@h", "orvalo:******/orvalo@h"},
      {"or@valo:Pa55word-Mark/orvalo", "or@valo:******/orvalo"},
      {"orvalo:Pa55word-Mark(h:1)/orvalo", "orvalo:******(h:1)/orvalo"},
      {"orvalo:Pa55word-Mark@udp(h:1)/orvalo", "orvalo:******@udp(h:1)/orvalo"},
      {"orvalo:Pa55word-Mark@tcp(h:1", "orvalo:******@tcp(h:1"},
      {"tcp(orvalo:Pa55word-Mark@h)/orvalo", "tcp(orvalo:******@h)/orvalo"},
      {"tcp(h:1)/x", "tcp(h:1)/x"},
      {"u@tcp(h:1)/x", "u@tcp(h:1)/x"},
      {"u@/x", "u@/x"},
      {"/x", "/x"},
      {"unix(/run/m.sock)/x", "unix(/run/m.sock)/x"},
  };
  for (const auto& [dsn, masked] : cases) EXPECT_EQ(MaskDSN(dsn), masked) << dsn;
}

TEST(ParseMySQLDSN, SplitsWhereTheMaskSplits) {
  // The printed (masked) form and the parsed form agree on where the password is.
  const char* dsn = "u:a@b:c@tcp(h:1)/x";
  // Two '@' and two ':' come before the address. The first ':' ends the user and the last '@' ends
  // the password, leaving "a@b:c" between them.
  auto cfg = ParseMySQLDSN(dsn);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->password, "a@b:c");
  EXPECT_EQ(MaskDSN(dsn), "u:******@tcp(h:1)/x");
}

// Results are whole seconds, rounded up: 1m0.5s is 60.5 and becomes 61, and 250us becomes 1, so a
// short time-out never turns into 0. A bare "0" needs no unit. Refused are an empty string, a unit
// without a number, a space inside and a second decimal point.
TEST(ParseDSNDuration, ReadsCommonForms) {
  EXPECT_EQ(*ParseDSNDuration("0"), std::chrono::seconds(0));
  EXPECT_EQ(*ParseDSNDuration("10s"), std::chrono::seconds(10));
  EXPECT_EQ(*ParseDSNDuration("1.5h"), std::chrono::seconds(5400));
  EXPECT_EQ(*ParseDSNDuration("1m0.5s"), std::chrono::seconds(61));
  EXPECT_EQ(*ParseDSNDuration("250us"), std::chrono::seconds(1));
  EXPECT_FALSE(ParseDSNDuration("").has_value());
  EXPECT_FALSE(ParseDSNDuration("s").has_value());
  EXPECT_FALSE(ParseDSNDuration("5 s").has_value());
  EXPECT_FALSE(ParseDSNDuration("1.2.3s").has_value());
}

}  // namespace
}  // namespace orvalo
