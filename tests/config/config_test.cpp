/*
 * Drives NewConfigReader against a local HTTP server that plays the configuration server, with log
 * and cache directories inside a scratch directory. A fetched document is decoded, gets its
 * defaults and, if it names a platform and a login address, is written to a cache file that later
 * readers with the same settings can find. The cache tests depend on that order: one load fills
 * the cache, the fake server then leaves its scope so that its port no longer answers, and a
 * second load has to decide whether the copy may be used. Smaller tests cover port and host
 * fallback, masking and cache file names.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/mask.h"
#include "testing/file_text.h"
#include "testing/local_http_server.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::LocalHttpServer;
using testing::ScratchDir;

TEST(NacosEnvTest, Port) {
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  };
  // The whole text must be digits: a sign or a blank on either side gives the default 31203.
  // 18446744073709551615 is the largest uint64_t and is kept, while one more overflows and falls
  // back. 0 passes here and is refused later, when the client is made (see ClientCannotBeCreated).
  std::vector<Case> cases = {
      {"8848", 8848},
      {"-1", 31203},
      {"8848 ", 31203},
      {" 8848", 31203},
      {"+8848", 31203},
      {"abc", 31203},
      {"", 31203},
      {std::nullopt, 31203},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 31203},
  };
  for (const auto& c : cases) {
    // Starts true so that the check below also proves that the function writes false when it did
    // not fall back, instead of leaving the flag untouched.
    bool fellBack = true;
    EXPECT_EQ(NacosPortFrom(c.value ? c.value->c_str() : nullptr, &fellBack), c.want)
        << (c.value ? *c.value : "<unset>");
    // Only a value that is set and not a number falls back.
    EXPECT_EQ(fellBack, c.value && !c.value->empty() && c.want == 31203)
        << (c.value ? *c.value : "<unset>");
  }
}

TEST(NacosEnvTest, Host) {
  EXPECT_EQ(NacosHostFrom(""), "127.0.0.1");
  EXPECT_EQ(NacosHostFrom(nullptr), "127.0.0.1");
  EXPECT_EQ(NacosHostFrom("nacos.internal"), "nacos.internal");
}

// A configuration server that answers the document fetch with the given reply.
struct FakeConfigServer {
  explicit FakeConfigServer(std::function<HttpResponse()> reply)
      : server([reply](const HttpRequest& req) {
          // A client that asks for another path gets a 404 instead of a document, so a wrong path
          // makes the load fail.
          if (req.path != "/nacos/v1/cs/configs") return HttpResponse{.status = 404};
          // Called anew for each request: a reply that captures test variables by reference can
          // change its answer between two loads.
          return reply();
        }) {}
  LocalHttpServer server;
};

HttpResponse Text(const std::string& body, int status = 200, const std::string& reason = "OK") {
  HttpResponse r;
  r.status = status;
  r.reason = reason;
  r.headers = {{"Content-Type", "text/plain;charset=UTF-8"}};
  r.body = body;
  return r;
}

// The port and the scratch directory decide where the cached copy lies, so two calls with the same
// pair describe the same server and find the same copy. A new ScratchDir means an empty cache.
NacosConfig Settings(int port, const ScratchDir& dir) {
  NacosConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = static_cast<uint64_t>(port);
  cfg.NamespaceID = "public";
  cfg.Group = "RIRE";
  cfg.DataID = "remote-task-config";
  cfg.LogDir = dir.Join("log/nacos");
  cfg.CacheDir = dir.Join("cache");
  return cfg;
}

TEST(ConfigReaderTest, FetchesTheDocumentOnceByDataIdAndGroup) {
  FakeConfigServer fake([] { return Text("timeout: 30\n"); });
  ScratchDir dir;
  auto reader = NewConfigReader(Context::Background(), Settings(fake.server.port(), dir));
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  auto cfg = (*reader)->GetAPIConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)->Timeout, 30);
  // The document sets neither value nor address: a missing tokenTtl becomes 3600, while missing
  // texts stay empty.
  EXPECT_EQ((*cfg)->TokenTTL, 3600);
  EXPECT_EQ((*cfg)->BaseURL, "");
  EXPECT_EQ((*cfg)->Password, "");
  EXPECT_EQ(cfg->get(), (*reader)->GetAPIConfig()->get());  // one shared record

  auto reqs = fake.server.requests();
  // Two calls of GetAPIConfig came before this, so a count of one shows that the getter serves the
  // stored record and does not fetch again.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The namespace "public" from Settings does not appear in the query.
  EXPECT_EQ(reqs[0].target, "/nacos/v1/cs/configs?dataId=remote-task-config&group=RIRE");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  (*reader)->Close();
  EXPECT_EQ(fake.server.requestCount(), 1u);
  EXPECT_EQ((*(*reader)->GetAPIConfig())->Timeout, 30);  // still valid after Close

  // The client's log directory is created and receives its diagnostics.
  const std::string log = testing::ReadFileText(dir.Join("log/nacos/config-client.log"));
  EXPECT_NE(log.find("get config"), std::string::npos);
  EXPECT_EQ(log.find("timeout: 30"), std::string::npos);  // the document is never logged
}

TEST(ConfigReaderTest, DocumentEdgeCases) {
  struct Case {
    std::string doc;
    // Null in the rows that expect an error, where it is not called.
    std::function<void(const APIConfig&)> check;
    // Compared as a prefix, so the row with the unclosed bracket can leave the reported position
    // open. Columns count from 1: in "timeout: abc" the key, the colon and the blank take nine,
    // which puts the value at column 10.
    std::string wantError;  // empty: success
  };
  const std::string full =
      "authUrl: /auth/login\nusername: alice\npassword: pw\nbaseUrl: http://p:1\n"
      "testUrl: t\ntokenTtl: 60\ntimeout: 15\nhostPath: /h\nsubPath: s\n"
      "mysqlDsn: u:p@tcp(h:3306)/d\nunknown: ignored\n";
  // Keys match by exact case, so baseURL and BaseUrl are ignored like unknown keys. A blank value
  // or ~ decodes to the empty value, and a tokenTtl of 0 is treated like a missing one. A document
  // of blanks or comments loads with defaults, but a body of zero length is an error.
  std::vector<Case> cases = {
      {"tokenTtl: 0\n", [](const APIConfig& c) { EXPECT_EQ(c.TokenTTL, 3600); }, ""},
      {"tokenTtl: 7200\n", [](const APIConfig& c) { EXPECT_EQ(c.TokenTTL, 7200); }, ""},
      {"baseURL: http://x\nBaseUrl: http://y\n",
       [](const APIConfig& c) { EXPECT_EQ(c.BaseURL, ""); }, ""},
      {"\n\n   \n", [](const APIConfig& c) { EXPECT_EQ(c.TokenTTL, 3600); }, ""},
      {"# only a comment\n", [](const APIConfig& c) { EXPECT_EQ(c.Timeout, 0); }, ""},
      {"username:\npassword: ~\ntimeout:\n",
       [](const APIConfig& c) {
         EXPECT_EQ(c.Username, "");
         EXPECT_EQ(c.Password, "");
         EXPECT_EQ(c.Timeout, 0);
       },
       ""},
      {"password: 123456\n", [](const APIConfig& c) { EXPECT_EQ(c.Password, "123456"); }, ""},
      {full,
       [](const APIConfig& c) {
         EXPECT_EQ(c.AuthURL, "/auth/login");
         EXPECT_EQ(c.Username, "alice");
         EXPECT_EQ(c.Password, "pw");
         EXPECT_EQ(c.BaseURL, "http://p:1");
         EXPECT_EQ(c.TestURL, "t");
         EXPECT_EQ(c.TokenTTL, 60);
         EXPECT_EQ(c.Timeout, 15);
         EXPECT_EQ(c.HostPath, "/h");
         EXPECT_EQ(c.SubPath, "s");
         EXPECT_EQ(c.MySQLDSN, "u:p@tcp(h:3306)/d");
       },
       ""},
      {"", nullptr, "初始化配置加载失败: 从Nacos获取的配置为空"},
      {"timeout: abc\n", nullptr,
       "初始化配置加载失败: 解析配置失败: yaml-cpp: error at line 1, column 10: "
       "bad conversion (field \"timeout\")"},
      {"timeout: 1.5\n", nullptr,
       "初始化配置加载失败: 解析配置失败: yaml-cpp: error at line 1, column 10: "
       "bad conversion (field \"timeout\")"},
      {"baseUrl: [a, b]\n", nullptr,
       "初始化配置加载失败: 解析配置失败: yaml: line 1, column 10: cannot "
       "decode sequence into field \"baseUrl\""},
      {"- a\n- b\n", nullptr,
       "初始化配置加载失败: 解析配置失败: yaml: line 1, column 1: cannot decode "
       "sequence into APIConfig"},
      {"key: [unclosed\n", nullptr, "初始化配置加载失败: 解析配置失败: yaml-cpp: error at line "},
  };
  for (const auto& c : cases) {
    // Server and scratch directory are made per row, so no row can be served from the copy an
    // earlier one left behind.
    FakeConfigServer fake([&] { return Text(c.doc); });
    ScratchDir dir;
    auto reader = NewConfigReader(Context::Background(), Settings(fake.server.port(), dir));
    if (c.wantError.empty()) {
      ASSERT_TRUE(reader.has_value()) << c.doc << ": " << reader.error().text();
      // The outer two stars open first the result and then the shared record. The temporaries live
      // until the end of the full expression, so the reference stays valid during the check.
      c.check(**(*reader)->GetAPIConfig());
    } else {
      ASSERT_FALSE(reader.has_value()) << c.doc;
      EXPECT_TRUE(reader.error().text().starts_with(c.wantError)) << reader.error().text();
    }
  }
}

TEST(ConfigReaderTest, ServerErrorsAreNeverReplacedByTheCache) {
  std::string doc = "baseUrl: http://cached\nauthUrl: /auth\n";
  int status = 200;
  FakeConfigServer fake([&] {
    // Status is read at request time; the assignments further down change what the same server
    // replies.
    if (status == 200) return Text(doc);
    return Text("boom", status, status == 404 ? "Not Found" : "Internal Server Error");
  });
  ScratchDir dir;
  NacosConfig cfg = Settings(fake.server.port(), dir);
  // The reader itself is dropped at once; what matters is the file it leaves. The document needs
  // both addresses, since without them it would not be cached.
  ASSERT_TRUE(NewConfigReader(Context::Background(), cfg).has_value());  // fills the cache

  // From here the server is reachable but answers with an error. A usable copy lies in the same
  // directory, so a load that succeeded would mean the cache had hidden the server's reply.
  status = 500;
  auto r500 = NewConfigReader(Context::Background(), cfg);
  ASSERT_FALSE(r500.has_value());
  EXPECT_EQ(r500.error().text(),
            "初始化配置加载失败: 获取Nacos配置失败: configuration server replied 500 Internal "
            "Server Error: boom");
  status = 404;
  auto r404 = NewConfigReader(Context::Background(), cfg);
  ASSERT_FALSE(r404.has_value());
  // A 404 has a message of its own that names the document; unlike the 500 above, it does not
  // repeat the body.
  EXPECT_EQ(r404.error().text(),
            "初始化配置加载失败: 获取Nacos配置失败: config not found: dataId=remote-task-config, "
            "group=RIRE (404 Not Found)");
}

TEST(ConfigReaderTest, CachedCopyServesWhenTheServerCannotBeReached) {
  ScratchDir dir;
  // Declared outside the block because the second load must address the same server, and the port
  // is part of the cache file's name.
  int port = 0;
  {
    FakeConfigServer fake([] { return Text("baseUrl: http://cached\nauthUrl: /auth\npassword: pw\n"); });
    port = fake.server.port();
    ASSERT_TRUE(NewConfigReader(Context::Background(), Settings(port, dir)).has_value());
  }
  struct stat st {};
  std::string cacheFile =
      dir.Join("cache/127.0.0.1_" + std::to_string(port) + "@remote-task-config@RIRE");
  ASSERT_EQ(::stat(cacheFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds credentials

  // Nothing listens on the port any more.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto reader = NewConfigReader(Context::Background(), Settings(port, dir));
  // Both captures end before the first assertion that can leave the test. A capture left open
  // would swallow later output, and googletest aborts when a second one of the same stream is
  // started.
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ((*(*reader)->GetAPIConfig())->BaseURL, "http://cached");
  // The warning is expected on both streams, so a run that redirects one of them still shows it.
  EXPECT_NE(out.find("warning: configuration server unreachable"), std::string::npos) << out;
  EXPECT_NE(err.find("warning: configuration server unreachable"), std::string::npos) << err;

  // A cached copy that others may write is not trusted.
  ::chmod(cacheFile.c_str(), 0666);
  auto untrusted = NewConfigReader(Context::Background(), Settings(port, dir));
  ASSERT_FALSE(untrusted.has_value());

  // Without a cached copy the failure is reported.
  ScratchDir empty;
  auto none = NewConfigReader(Context::Background(), Settings(port, empty));
  ASSERT_FALSE(none.has_value());
  // The prefix ends after the full request address; the connection error that follows is left
  // open.
  EXPECT_TRUE(none.error().text().starts_with(
      "初始化配置加载失败: 获取Nacos配置失败: get config from http://127.0.0.1:" +
      std::to_string(port) + "/nacos/v1/cs/configs?dataId=remote-task-config&group=RIRE: "))
      << none.error().text();
}

// A document that does not decode never replaces the good cached copy: once the server is
// gone, the copy that is used is the last one that loaded.
TEST(ConfigReaderTest, ADocumentThatDoesNotParseLeavesTheCachedCopyAlone) {
  ScratchDir dir;
  const std::string good = "baseUrl: http://good\nauthUrl: /auth\npassword: pw\n";
  int port = 0;
  std::string cacheFile;
  {
    std::string doc = good;
    FakeConfigServer fake([&] { return Text(doc); });
    port = fake.server.port();
    cacheFile = dir.Join("cache/127.0.0.1_" + std::to_string(port) + "@remote-task-config@RIRE");
    ASSERT_TRUE(NewConfigReader(Context::Background(), Settings(port, dir)).has_value());
    // Byte for byte the body that was served. The checks below use the same comparison to see that
    // the file was not touched.
    ASSERT_EQ(testing::ReadFileText(cacheFile), good);

    // Broken as YAML, and well-formed YAML that does not decode into the settings.
    for (const std::string broken : {"baseUrl: [unclosed\npassword: pw2\n",
                                     "baseUrl: http://broken\ntimeout: soon\n", "- a list\n"}) {
      SCOPED_TRACE(broken);
      // The server's reply reads doc by reference, so this assignment is what the next load
      // receives.
      doc = broken;
      auto reader = NewConfigReader(Context::Background(), Settings(port, dir));
      ASSERT_FALSE(reader.has_value());
      EXPECT_TRUE(reader.error().text().starts_with("初始化配置加载失败: 解析配置失败: "))
          << reader.error().text();
      EXPECT_EQ(testing::ReadFileText(cacheFile), good);
    }
    // Documents that decode but cannot serve a run (no platform address or no login
    // address), and one whose quote never closes: loaded as they are, never cached.
    for (const std::string unfit :
         {"foo: bar\n", "{}\n", "baseUrl: \"\"\nauthUrl: /auth\n", "baseUrl: http://x\n",
          "baseUrl: http://x\nauthUrl: \"\"\n", "baseUrl: \"http://x\nauthUrl: /auth\n"}) {
      SCOPED_TRACE(unfit);
      doc = unfit;
      (void)NewConfigReader(Context::Background(), Settings(port, dir));
      // Whether the load itself succeeded is not looked at here; the rule under test is only that
      // the file keeps the good document.
      EXPECT_EQ(testing::ReadFileText(cacheFile), good);
    }
  }

  // Nothing listens on the port any more: the good copy is used.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto reader = NewConfigReader(Context::Background(), Settings(port, dir));
  (void)::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ((*(*reader)->GetAPIConfig())->BaseURL, "http://good");
  EXPECT_EQ((*(*reader)->GetAPIConfig())->Password, "pw");
  EXPECT_NE(out.find("warning: configuration server unreachable"), std::string::npos) << out;

  // The client's log says why the cache was left alone, without quoting the document.
  const std::string log = testing::ReadFileText(dir.Join("log/nacos/config-client.log"));
  EXPECT_NE(log.find("cache not written: the document is not usable: "), std::string::npos) << log;
  EXPECT_NE(log.find("baseUrl is empty or missing"), std::string::npos) << log;
  EXPECT_NE(log.find("authUrl is empty or missing"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw2"), std::string::npos) << log;
  EXPECT_EQ(log.find("http://broken"), std::string::npos) << log;
}

// Counterpart of the unfit documents above: an empty baseUrl or authUrl keeps a document out of
// the cache, an empty username or password does not.
TEST(ConfigReaderTest, ADocumentWithAnEmptyLoginIsCached) {
  ScratchDir dir;
  const std::string doc = "baseUrl: http://p\nauthUrl: /auth\nusername: \"\"\npassword:\n";
  FakeConfigServer fake([&] { return Text(doc); });
  const int port = fake.server.port();
  ASSERT_TRUE(NewConfigReader(Context::Background(), Settings(port, dir)).has_value());
  EXPECT_EQ(testing::ReadFileText(
                dir.Join("cache/127.0.0.1_" + std::to_string(port) + "@remote-task-config@RIRE")),
            doc);
}

// The cache usually lies in /tmp, where anyone may create names: every directory below
// such a place must be ours, or the cache is neither written nor read. The rules of that
// check, a directory of another user among them, are tested on fsutil::MkdirAllPrivate
// itself; here, that a refused directory keeps the cache from being written or read.
TEST(ConfigReaderTest, CacheInASharedPlaceIsUsedOnlyWhenEveryDirectoryIsOurs) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // Runs once both directories exist and before the first load, so the client meets the planted
    // state when it first wants to write.
    std::function<void(const fs::path& shared, const fs::path& elsewhere)> plant;
    // Begins with a path relative to shared, so that shared / why yields the full path followed by
    // the reason, as in ".../shared/nacos: is a symbolic link ...". Empty means that the cache
    // must work.
    std::string why;  // after the directory's name
  };
  const Case cases[] = {
      {"nothing planted", [](const fs::path&, const fs::path&) {}, ""},
      {"a cache directory others may write",
       [](const fs::path& shared, const fs::path&) {
         fs::create_directories(shared / "nacos/cache");
         ::chmod((shared / "nacos/cache").c_str(), 0777);
       },
       "nacos/cache: others may write to it (mode 0777)"},
      {"a link planted at a directory's name",
       [](const fs::path& shared, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, shared / "nacos");
       },
       "nacos: is a symbolic link in a directory others may write"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const fs::path shared = fs::path(dir.path()) / "shared";
    const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    // The mode is set by chmod below because the umask would cut it at creation. 01777 is the mode
    // of /tmp: anyone may create names, and the sticky bit limits who may remove them.
    fs::create_directories(shared);
    fs::create_directories(elsewhere);
    ::chmod(shared.c_str(), 01777);
    c.plant(shared, elsewhere);
    int port = 0;
    NacosConfig cfg;
    {
      FakeConfigServer fake([] { return Text("baseUrl: http://fresh\nauthUrl: /auth\npassword: pw\n"); });
      port = fake.server.port();
      cfg = Settings(port, dir);
      // Two levels below the shared directory, so that there is both an intermediate name (nacos)
      // and a final one (cache) at which something can be planted.
      cfg.CacheDir = (shared / "nacos/cache").string();
      ::testing::internal::CaptureStdout();
      auto reader = NewConfigReader(Context::Background(), cfg);
      std::string out = ::testing::internal::GetCapturedStdout();
      // The run works either way.
      ASSERT_TRUE(reader.has_value()) << c.name << ": " << reader.error().text();
      EXPECT_EQ((*(*reader)->GetAPIConfig())->BaseURL, "http://fresh");
      if (c.why.empty()) {
        EXPECT_EQ(out.find("warning"), std::string::npos) << out;
      } else {
        EXPECT_NE(out.find("warning: settings cache not written: " + (shared / c.why).string()),
                  std::string::npos)
            << c.name << ": " << out;
      }
    }
    // Nothing was written through what was planted.
    size_t cached = 0;
    std::error_code ec;
    // The walk does not follow directory links by default, so whatever was written through the
    // planted link would be seen once, under elsewhere. A leftover name with ".tmp-" would be a
    // write that was begun and not finished.
    for (auto it = fs::recursive_directory_iterator(dir.path(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.ends_with("@remote-task-config@RIRE")) cached++;
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << it->path();
    }
    EXPECT_EQ(cached, c.why.empty() ? 1u : 0u) << c.name;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;

    if (c.why.empty()) {
      struct stat st {};
      ASSERT_EQ(::stat((shared / "nacos").c_str(), &st), 0);
      // The client made this directory itself, and with access for its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      // Unreachable: the copy of our own serves.
      auto reader = NewConfigReader(Context::Background(), cfg);
      ASSERT_TRUE(reader.has_value()) << reader.error().text();
      continue;
    }
    // Someone plants a copy there; with the server unreachable it is not used.
    fs::path copy =
        shared / ("nacos/cache/127.0.0.1_" + std::to_string(port) + "@remote-task-config@RIRE");
    // In the link case this creates the cache directory inside elsewhere, through the link. The
    // check that elsewhere is empty therefore has to come before it.
    fs::create_directories(copy.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // mode is set. With mode 0600 the file itself looks proper, which leaves the directory as the
    // reason for the refusal.
    std::ofstream(copy) << "baseUrl: http://planted\n";
    ::chmod(copy.c_str(), 0600);
    auto reader = NewConfigReader(Context::Background(), cfg);
    ASSERT_FALSE(reader.has_value()) << c.name << ": the planted copy was used";
    EXPECT_NE(
        reader.error().text().find("; the cached copy is not used: " + (shared / c.why).string()),
        std::string::npos)
        << c.name << ": " << reader.error().text();
  }
}

TEST(ConfigReaderTest, UncreatableLogDirectoryIsNotAnError) {
  FakeConfigServer fake([] { return Text("timeout: 5\n"); });
  ScratchDir dir;
  // A regular file where a parent directory is needed makes creating afile/log fail for every
  // user, root included, which a mode without write permission would not.
  dir.Write("afile", "x");
  NacosConfig cfg = Settings(fake.server.port(), dir);
  cfg.LogDir = dir.Join("afile/log");
  auto reader = NewConfigReader(Context::Background(), cfg);
  ASSERT_TRUE(reader.has_value()) << reader.error().text();
  EXPECT_EQ((*(*reader)->GetAPIConfig())->Timeout, 5);
}

TEST(ConfigReaderTest, ClientCannotBeCreated) {
  ScratchDir dir;
  // NacosPortFrom lets both numbers through, as it accepts whatever fits a uint64_t, so the range
  // is enforced here: 70000 is above 65535, the highest TCP port. The message differs from that of
  // a failed fetch, and no server is needed.
  for (int port : {0, 70000}) {
    auto r = NewConfigReader(Context::Background(), Settings(port, dir));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("创建Nacos客户端失败: invalid server port"))
        << r.error().text();
  }
}

// Delivers a document so that a reader can be built, and fails only when the listener is
// cancelled, which isolates the error path of Close.
class FailingCancelClient : public ConfigClient {
 public:
  Result<std::string> GetConfig(const std::string&, const std::string&) override {
    return std::string("timeout: 1\n");
  }
  Status CancelListenConfig(const std::string&, const std::string&) override {
    return Fail("listener gone");
  }
};

TEST(ConfigReaderTest, CloseReportsAFailedCancel) {
  ScratchDir dir;
  // The client is handed in, so port 1 is merely a filler for the settings.
  auto reader = NewConfigReaderWithClient(
      Context::Background(), std::make_unique<FailingCancelClient>(), Settings(1, dir));
  ASSERT_TRUE(reader.has_value());
  ::testing::internal::CaptureStdout();
  (*reader)->Close();
  // The capture began after the reader was built, so this is the complete output of Close: the
  // failure is printed as one line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "取消配置监听失败: listener gone\n");
}

TEST(ConfigReaderTest, ReaderWithoutRecordReportsIt) {
  ScratchDir dir;
  // Built directly, without the load that the factory functions perform, so there is no record and
  // the getter must return an error.
  ConfigReader reader(std::make_unique<FailingCancelClient>(), Settings(1, dir));
  EXPECT_FALSE(reader.GetAPIConfig().has_value());
}

TEST(ConfigRecordsTest, SecretsAreMaskedInTextForms) {
  APIConfig c;
  c.Username = "alice";
  c.Password = "pw";
  c.MySQLDSN = "root:dbpass@tcp(db:3306)/tasks";
  std::string text = TextValues(c);
  EXPECT_EQ(text.find("dbpass"), std::string::npos) << text;
  // The blanks restrict the match to the password standing as a value of its own; two letters
  // could also occur inside another word.
  EXPECT_EQ(text.find(" pw "), std::string::npos) << text;
  EXPECT_NE(text.find(MaskDSN(c.MySQLDSN)), std::string::npos) << text;
  NacosConfig n;
  n.Password = "np";
  // Searches the whole text, names included, so no field name or other value may contain "np".
  EXPECT_EQ(TextWithNames(n).find("np"), std::string::npos);
}

// A copy cached from one configuration server is never used for another one: a mistyped
// port or host would otherwise send the run to the platform of the cached settings.
TEST(ConfigReaderTest, CachedCopyIsOnlyUsedForTheServerItCameFrom) {
  ScratchDir dir;
  int port = 0;
  {
    FakeConfigServer fake([] { return Text("baseUrl: http://cached\nauthUrl: /auth\n"); });
    port = fake.server.port();
    ASSERT_TRUE(NewConfigReader(Context::Background(), Settings(port, dir)).has_value());
  }
  const int otherPort = testing::FreeLoopbackPort();
  struct Case {
    std::string host;
    int port;
  };
  for (const Case& c : {Case{"127.0.0.1", otherPort}, Case{"127.0.0.2", port}}) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    NacosConfig cfg = Settings(c.port, dir);
    cfg.Host = c.host;
    ::testing::internal::CaptureStdout();
    auto reader = NewConfigReader(Context::Background(), cfg);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(reader.has_value()) << "the copy of another server was used";
    EXPECT_EQ(out.find("cached copy"), std::string::npos) << out;
  }
}

TEST(CacheFileName, HoldsTheServerAndEscapesEveryPart) {
  EXPECT_EQ(CacheFileName("127.0.0.1", 8848, "remote-task-config", "RIRE"),
            "127.0.0.1_8848@remote-task-config@RIRE");
  // Colons become %3A and slashes %2F, so "::1" turns into "%3A%3A1" and "../g" into "..%2Fg".
  // Dots are kept, which is harmless without a slash: the result is a single file name and cannot
  // lead out of the cache directory.
  EXPECT_EQ(CacheFileName("::1", 1, "a/b", "../g"), "%3A%3A1_1@a%2Fb@..%2Fg");
}

}  // namespace
}  // namespace orvalo
