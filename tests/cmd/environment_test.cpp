#include "cmd/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/escape.h"

namespace orvalo {
namespace {

using ::testing::ElementsAre;

// An environment made of the given variables only.
EnvironmentLookup Env(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

constexpr uint64_t kMaxBody = 8u << 20;

TEST(EnvironmentTest, DefaultsWhenNothingIsSet) {
  auto server = ReadServerEnvironment(Env({}), kMaxBody);
  ASSERT_TRUE(server.has_value()) << server.error().text();
  const CommandEnvironment& c = server->common;
  EXPECT_EQ(c.nacosHost, "127.0.0.1");
  EXPECT_EQ(c.nacosPort, 31203u);
  EXPECT_EQ(c.remoteLogDir, "/remote-logs");
  EXPECT_EQ(c.tempDir, "/tmp");
  EXPECT_EQ(c.gitTimeout, std::chrono::seconds(600));
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_EQ(server->shutdownGrace, std::chrono::seconds(30));
  EXPECT_EQ(server->syncLimit, 64u);
  EXPECT_EQ(server->requestThreads, 256u);
  EXPECT_EQ(server->asyncWorkers, 8);
  EXPECT_EQ(server->asyncLeaseSeconds, 60);
  EXPECT_EQ(server->idempotencyTTLSeconds, 86400);
  EXPECT_EQ(server->limits.headerTimeout, std::chrono::seconds(10));
  EXPECT_EQ(server->limits.bodyBudget, 64u << 20);
  EXPECT_FALSE(server->token.has_value());
  EXPECT_EQ(server->sshKnownHosts, "");
  EXPECT_FALSE(server->port.has_value());
  EXPECT_FALSE(server->mysqlDsn.has_value());
}

TEST(EnvironmentTest, EveryNumberGoesThroughOneReaderWithOnePolicy) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"ORVALO_GIT_TIMEOUT", "0",
       R"(ORVALO_GIT_TIMEOUT: invalid time-out "0" (whole seconds from 1 to 604800))"},
      {"ORVALO_GIT_TIMEOUT", "10s",
       R"(ORVALO_GIT_TIMEOUT: invalid time-out "10s" (whole seconds from 1 to 604800))"},
      {"ORVALO_GIT_TIMEOUT", "604800", ""},
      {"ORVALO_SHUTDOWN_GRACE", "soon",
       R"(ORVALO_SHUTDOWN_GRACE: invalid grace period "soon" (whole seconds from 0 to 86400))"},
      {"ORVALO_SHUTDOWN_GRACE", "0", ""},
      {"ORVALO_DRAIN_DELAY", "301",
       R"(ORVALO_DRAIN_DELAY: invalid drain delay "301" (whole seconds from 0 to 300))"},
      {"ORVALO_DRAIN_DELAY", "0", ""},
      {"ORVALO_SYNC_LIMIT", "abc",
       R"(ORVALO_SYNC_LIMIT: invalid limit "abc" (a whole number from 1 to 100000))"},
      {"ORVALO_REQUEST_THREADS", "0",
       R"(ORVALO_REQUEST_THREADS: invalid limit "0" (a whole number from 1 to 10000))"},
      {"ORVALO_REQUEST_THREADS", "10001",
       R"(ORVALO_REQUEST_THREADS: invalid limit "10001" (a whole number from 1 to 10000))"},
      {"ORVALO_REQUEST_THREADS", "10000", ""},
      {"ORVALO_ASYNC_WORKERS", "abc",
       R"(ORVALO_ASYNC_WORKERS: invalid number of workers "abc" (a whole number from 1 to 4096))"},
      {"ORVALO_ASYNC_WORKERS", "0",
       R"(ORVALO_ASYNC_WORKERS: invalid number of workers "0" (a whole number from 1 to 4096))"},
      {"ORVALO_ASYNC_WORKERS", "4096", ""},
      {"ORVALO_ASYNC_LEASE", "2",
       R"(ORVALO_ASYNC_LEASE: invalid lease "2" (whole seconds from 3 to 86400))"},
      {"ORVALO_ASYNC_LEASE", "1m",
       R"(ORVALO_ASYNC_LEASE: invalid lease "1m" (whole seconds from 3 to 86400))"},
      {"ORVALO_IDEMPOTENCY_TTL", "0",
       R"(ORVALO_IDEMPOTENCY_TTL: invalid idempotency key lifetime "0" (whole seconds from 1 to 2592000))"},
      {"ORVALO_IDEMPOTENCY_TTL", "2592000", ""},
      {"ORVALO_HEADER_TIMEOUT", "-1",
       R"(ORVALO_HEADER_TIMEOUT: invalid deadline "-1" (whole seconds from 1 to 3600))"},
      {"ORVALO_BODY_TIMEOUT", "3601",
       R"(ORVALO_BODY_TIMEOUT: invalid deadline "3601" (whole seconds from 1 to 3600))"},
      {"ORVALO_IDLE_TIMEOUT", " 5",
       R"(ORVALO_IDLE_TIMEOUT: invalid deadline " 5" (whole seconds from 1 to 3600))"},
      {"ORVALO_BODY_BUDGET", "1024",
       R"(ORVALO_BODY_BUDGET: invalid budget "1024" (a whole number of bytes from 8388608 to 1099511627776))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    auto got = ReadServerEnvironment(Env({{c.name, c.value}}), kMaxBody);
    if (*c.error == '\0') {
      EXPECT_TRUE(got.has_value()) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_NE(got.error().find<InvalidSetting>(), nullptr);
  }
  // The client commands read only what they use.
  EXPECT_TRUE(ReadCommandEnvironment(Env({{"ORVALO_SYNC_LIMIT", "abc"}})).has_value());
  EXPECT_FALSE(ReadCommandEnvironment(Env({{"ORVALO_GIT_TIMEOUT", "x"}})).has_value());
}

TEST(EnvironmentTest, ANacosPortThatIsNoNumberFallsBackAndSaysSo) {
  auto got = ReadCommandEnvironment(Env({{"NACOS_PORT", "4l203"}, {"NACOS_HOST", "cfg.local"}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->nacosHost, "cfg.local");
  EXPECT_EQ(got->nacosPort, 31203u);
  EXPECT_THAT(got->warnings,
              ElementsAre(R"(NACOS_PORT: "4l203" is not a port number; using 31203)"));
  auto fine = ReadCommandEnvironment(Env({{"NACOS_PORT", "8848"}}));
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->nacosPort, 8848u);
  EXPECT_TRUE(fine->warnings.empty());
}

TEST(EnvironmentTest, ProxiesTakeTheUpperCaseFirstAndTheLineMasksPasswords) {
  auto got = ReadCommandEnvironment(Env({{"HTTP_PROXY", "http://up:3128"},
                                         {"http_proxy", "http://low:3128"},
                                         {"https_proxy", "http://s:3128"},
                                         {"no_proxy", ".internal"}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->proxies.httpProxy, "http://up:3128");
  EXPECT_EQ(got->proxies.httpsProxy, "http://s:3128");
  EXPECT_EQ(got->proxies.noProxy, ".internal");
  EXPECT_THAT(ProxyLines(Env({{"HTTPS_PROXY", "u:secret@proxy:8080"}})),
              ElementsAre("===== Environment Variables =====", "HTTP_PROXY: ",
                          "HTTPS_PROXY: u:******@proxy:8080", "http_proxy: ", "https_proxy: "));
}

TEST(EnvironmentTest, TheServerTokenIsKeptAsSetEvenWhenBlank) {
  auto blank = ReadServerEnvironment(Env({{"ORVALO_SERVER_TOKEN", "  "}}), kMaxBody);
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->token, std::optional<std::string>("  "));
}

TEST(EnvironmentTest, ThePortComesFromOrvaloPortWithinOneTo65535) {
  auto set = ReadServerEnvironment(Env({{"ORVALO_PORT", "9090"}}), kMaxBody);
  ASSERT_TRUE(set.has_value()) << set.error().text();
  EXPECT_EQ(set->port, std::optional<uint16_t>(9090));
  auto empty = ReadServerEnvironment(Env({{"ORVALO_PORT", ""}}), kMaxBody);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->port.has_value());
  for (const char* bad : {"0", "65536", "80a", "-1", " 80"}) {
    auto r = ReadServerEnvironment(Env({{"ORVALO_PORT", bad}}), kMaxBody);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().find<InvalidSetting>(), nullptr);
    EXPECT_EQ(r.error().text(), std::string("ORVALO_PORT: invalid port \"") + bad +
                                    "\" (a whole number from 1 to 65535)");
  }
}

TEST(EnvironmentTest, TheLogFormatIsTextOrJson) {
  struct Case {
    std::optional<std::string> value;
    std::optional<LineFormat> format;  // nothing: refused
  };
  const Case cases[] = {
      {std::nullopt, LineFormat::kText}, {"", LineFormat::kText}, {"text", LineFormat::kText},
      {"json", LineFormat::kJSON},       {"JSON", std::nullopt},  {"xml", std::nullopt},
      {"json ", std::nullopt},           {"a\nb", std::nullopt},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars[kLogFormatEnv] = *c.value;
    auto set = ReadServerEnvironment(Env(vars), kMaxBody);
    const std::string name = c.value.value_or("(unset)");
    if (c.format) {
      ASSERT_TRUE(set.has_value()) << name << ": " << set.error().text();
      EXPECT_EQ(set->logFormat, *c.format) << name;
      continue;
    }
    ASSERT_FALSE(set.has_value()) << name;
    EXPECT_NE(set.error().find<InvalidSetting>(), nullptr) << name;
    EXPECT_EQ(set.error().text(), "ORVALO_LOG_FORMAT: invalid format \"" + EscapeControl(*c.value) +
                                      "\" (text or json)");
  }
}

// A scratch file of this test process.
struct TempFile {
  explicit TempFile(const std::string& content) {
    path = (std::filesystem::temp_directory_path() /
            ("orvalo-env-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
               .string();
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string path;
  static inline int counter = 0;
};

TEST(EnvironmentTest, TheDatabaseAddressComesFromTheVariableOrItsFile) {
  const std::string dsn = "u:Pw-Secret-1@tcp(db:3306)/orvalo?parseTime=True";
  auto fromVar = ReadServerEnvironment(Env({{"ORVALO_MYSQL_DSN", dsn}}), kMaxBody);
  ASSERT_TRUE(fromVar.has_value()) << fromVar.error().text();
  EXPECT_EQ(fromVar->mysqlDsn, std::optional<std::string>(dsn));
  EXPECT_EQ(fromVar->mysqlDsnSource, "ORVALO_MYSQL_DSN");

  // A mounted secret usually ends with a line end, which is not part of the address.
  for (const std::string& ending : {"", "\n", "\r\n"}) {
    TempFile file(dsn + ending);
    auto fromFile = ReadServerEnvironment(Env({{"ORVALO_MYSQL_DSN_FILE", file.path}}), kMaxBody);
    ASSERT_TRUE(fromFile.has_value()) << fromFile.error().text();
    EXPECT_EQ(fromFile->mysqlDsn, std::optional<std::string>(dsn));
    EXPECT_EQ(fromFile->mysqlDsnSource, "ORVALO_MYSQL_DSN_FILE (" + file.path + ")");
  }
}

TEST(EnvironmentTest, AnUnusableDatabaseAddressIsAnInvalidSettingThatNeverQuotesIt) {
  const std::string secret = "Pw-Secret-2";
  const std::string dsn = "u:" + secret + "@tcp(db:3306)/orvalo";
  TempFile good(dsn + "\n");
  TempFile twoLines(dsn + "\nmore\n");
  TempFile blank("\n");
  struct Case {
    std::map<std::string, std::string> vars;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{{"ORVALO_MYSQL_DSN", dsn}, {"ORVALO_MYSQL_DSN_FILE", good.path}},
       "ORVALO_MYSQL_DSN and ORVALO_MYSQL_DSN_FILE are both set: set only one of them"},
      {{{"ORVALO_MYSQL_DSN", ""}}, "ORVALO_MYSQL_DSN: the database address is empty"},
      {{{"ORVALO_MYSQL_DSN", " "}}, "ORVALO_MYSQL_DSN: the database address is empty"},
      {{{"ORVALO_MYSQL_DSN", dsn + "\n" + dsn}}, "ORVALO_MYSQL_DSN: the database address spans"},
      {{{"ORVALO_MYSQL_DSN_FILE", ""}}, "ORVALO_MYSQL_DSN_FILE: set but empty"},
      {{{"ORVALO_MYSQL_DSN_FILE", blank.path}},
       "ORVALO_MYSQL_DSN_FILE (" + blank.path + "): the database address is empty"},
      {{{"ORVALO_MYSQL_DSN_FILE", twoLines.path}},
       "ORVALO_MYSQL_DSN_FILE (" + twoLines.path + "): the database address spans several lines"},
      {{{"ORVALO_MYSQL_DSN_FILE", good.path + ".missing"}},
       "ORVALO_MYSQL_DSN_FILE: read " + good.path + ".missing"},
  };
  for (const Case& c : cases) {
    auto r = ReadServerEnvironment(Env(c.vars), kMaxBody);
    ASSERT_FALSE(r.has_value()) << c.says;
    EXPECT_NE(r.error().find<InvalidSetting>(), nullptr) << c.says;
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find(secret), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace orvalo
