// Secrets audit: `orvalo train` and `orvalo server` run with known marker values for every
// secret they handle - the platform password, the database password, a git password, an
// SSH key and credentials inside a repository address - and nothing they write may show
// any marker in clear: standard output and error, route replies, the configuration
// client's log, the training log copies, the output directory and the stored rows of
// asynchronous tasks.
//
// The database part needs the test MariaDB (ORVALO_TEST_DSN); its password is the marker
// then. Without it the server runs without a store and the async routes are left out. The
// server is audited twice: with the database address in the settings document, and with it
// in the environment (ORVALO_MYSQL_DSN, the document naming none).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/context.h"
#include "e2e/e2e_support.h"
#include "models/record.h"
#include "storage/mysql.h"
#include "storage/mysql_dsn.h"
#include "storage/test_db.h"
#include "testing/file_text.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPlatformPassword = "PlatPw-Marker-5c1e9a";
constexpr const char* kGitPassword = "GitPw-Marker-a41f07";
constexpr const char* kSshKeyMarker = "SshKey-Marker-90d3b2";
constexpr const char* kUrlToken = "UrlTok-Marker-3e8c51";
constexpr const char* kFakeDSNPassword = "DsnPw-Marker-77b2c4";
constexpr const char* kServerToken = "SrvTok-Marker-1d9e44";
constexpr const char* kConfigClientLog = "/var/trainlog/nacos/config-client.log";

// Where `orvalo server` takes the database address from.
enum class DSNFrom { kSettingsDocument, kEnvironment };

// One piece of output to audit.
struct Collected {
  std::string where;
  std::string text;
};

class SecretsAudit : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    root_ = dir_.path();
    ASSERT_TRUE(MakeTrainInputs(root_));
    dsn_ = testdb::TestDSN();
    if (!dsn_.empty()) {
      auto cfg = ParseMySQLDSN(dsn_);
      ASSERT_TRUE(cfg) << cfg.error().text();
      dsnPassword_ = cfg->password;
      ASSERT_GE(dsnPassword_.size(), 8u) << "the test database's password is too short a marker";
    } else {
      dsnPassword_ = kFakeDSNPassword;
    }
    markers_ = {kPlatformPassword, kGitPassword, kSshKeyMarker,
                kUrlToken,         dsnPassword_, kServerToken};
    // The configuration client's log is shared by every run on this machine: what this
    // test's runs wrote is what follows its present end.
    std::error_code ec;
    configLogStart_ = fs::file_size(kConfigClientLog, ec);
    if (ec) configLogStart_ = 0;
  }

  // A code record with the git password and SSH key markers; `url` is the repository.
  std::string CodeConfig(const std::string& url, const std::string& mountPath = "") const {
    return R"({"id":1,"code_repo_name":"repo","git_url":")" + url +
           R"(","git_branch":"main","git_user_name":"audit","git_password":")" + kGitPassword +
           R"(","ssh_key":"-----BEGIN OPENSSH PRIVATE KEY-----\n)" + kSshKeyMarker +
           R"(\n-----END OPENSSH PRIVATE KEY-----\n","mount_path":")" + mountPath + R"("})";
  }
  std::string LocalRepoURL() const { return "file://" + (root_ / "repo").string(); }
  // The same repository over HTTP: the service clones only from network addresses.
  std::string HTTPRepoURL() {
    if (!httpRepo_)
      httpRepo_ = std::make_unique<HTTPRepository>(root_ / "repo", root_ / "bare.git");
    EXPECT_TRUE(httpRepo_->ok());
    return httpRepo_->url();
  }
  // An address with credentials that nothing answers: the clone fails and its error is
  // reported.
  std::string CredentialURL() const {
    return "http://audit:" + std::string(kUrlToken) +
           "@127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/repo.git";
  }

  std::string Scenario(const std::string& dsn) const {
    return "statuses: [{status: Running, seconds: 2}, {status: Completed}]\n"
           "result_delay_seconds: 0\nlog_interval_seconds: 0.5\n"
           "config: {mysqlDsn: \"" +
           dsn + "\"}\n";
  }

  void Collect(const std::string& where, const std::string& text) {
    collected_.push_back({where, text});
  }
  // Collects what the runs of this test added to the configuration client's log. Where the
  // log's directory can be made (as the binaries under test can make it), they must have
  // written to it: an audit of a missing or unchanged log would check nothing.
  void CollectConfigClientLog() {
    std::error_code ec;
    fs::create_directories(fs::path(kConfigClientLog).parent_path(), ec);
    if (ec) {
      std::cout << "cannot make the configuration client's log directory (" << ec.message()
                << "): the log is not audited\n";
      return;
    }
    ASSERT_TRUE(fs::is_regular_file(kConfigClientLog)) << kConfigClientLog << " was not written";
    const std::string all = ReadFileText(kConfigClientLog);
    ASSERT_GT(all.size(), configLogStart_) << kConfigClientLog << " did not grow";
    Collect("configuration client log", all.substr(configLogStart_));
  }
  void CollectFiles(const std::string& where, const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_regular_file())
        Collect(where + " " + it->path().string(), ReadFileText(it->path()));
    }
  }

  void ExpectNoMarker() {
    ASSERT_FALSE(collected_.empty());
    for (const auto& c : collected_) {
      for (const auto& m : markers_) {
        EXPECT_EQ(c.text.find(m), std::string::npos)
            << "secret \"" << m << "\" in clear in " << c.where << ":\n"
            << c.text.substr(c.text.find(m) > 300 ? c.text.find(m) - 300 : 0, 600);
      }
    }
  }

  // Runs `orvalo server` with every secret set, sends it requests that succeed and fail,
  // lets its asynchronous tasks end, and audits everything it printed, replied and stored.
  void AuditServer(DSNFrom from);

  ScratchDir dir_;
  fs::path root_;
  std::string dsn_;
  std::string dsnPassword_;
  std::vector<std::string> markers_;
  std::vector<Collected> collected_;
  std::uintmax_t configLogStart_ = 0;
  std::unique_ptr<HTTPRepository> httpRepo_;
};

TEST_F(SecretsAudit, TrainWritesNoSecretInClear) {
  const std::string dsn =
      dsn_.empty() ? "u:" + std::string(kFakeDSNPassword) + "@tcp(127.0.0.1:1)/orvalo" : dsn_;
  auto sim = SimProcess::Start({.scenario = Scenario(dsn), .password = kPlatformPassword});
  ASSERT_TRUE(sim) << sim.error().text();
  const auto env = SimEnv(
      **sim, {{"ORVALO_REMOTE_LOG_DIR", (root_ / "logs").string()}, {"TMPDIR", root_.string()}});
  auto args = [&](const std::string& url, const fs::path& out) {
    return TrainArgs(CodeConfig(url), root_ / "dataset", out);
  };

  ProcessResult ok = RunProcess(OrvaloBinary(), args(LocalRepoURL(), root_ / "out"), env, 120s);
  ASSERT_EQ(ok.exit_status, 0) << ok.out << ok.err;
  // The run configuration is printed, with its secrets masked.
  EXPECT_NE(ok.out.find("GitPassword:******"), std::string::npos) << ok.out;
  Collect("train stdout", ok.out);
  Collect("train stderr", ok.err);
  CollectFiles("log copy", root_ / "logs");
  CollectFiles("output", root_ / "out");

  ProcessResult failed =
      RunProcess(OrvaloBinary(), args(CredentialURL(), root_ / "out2"), env, 120s);
  EXPECT_EQ(failed.exit_status, 2) << failed.out << failed.err;
  EXPECT_NE(failed.out.find("克隆失败"), std::string::npos) << failed.out;
  Collect("failed train stdout", failed.out);
  Collect("failed train stderr", failed.err);

  CollectConfigClientLog();
  ExpectNoMarker();
}

TEST_F(SecretsAudit, ServerWritesNoSecretInClear) { AuditServer(DSNFrom::kSettingsDocument); }

TEST_F(SecretsAudit, ServerWithTheDatabaseInItsEnvironmentWritesNoSecretInClear) {
  if (dsn_.empty()) {
    if (testdb::TestDSNRequired()) FAIL() << "ORVALO_TEST_DSN is not set" << testdb::kRequiredNote;
    GTEST_SKIP() << testdb::kSkipReason;
  }
  AuditServer(DSNFrom::kEnvironment);
}

void SecretsAudit::AuditServer(DSNFrom from) {
  std::optional<testdb::TableLock> lock;
  if (!dsn_.empty()) {
    lock.emplace(dsn_);
  } else {
    if (testdb::TestDSNRequired()) {
      ADD_FAILURE() << "ORVALO_TEST_DSN is not set" << testdb::kRequiredNote;
    }
    std::cout << "ORVALO_TEST_DSN is not set: the async routes and their stored rows are not "
                 "audited\n";
  }
  const bool fromEnv = from == DSNFrom::kEnvironment;
  auto sim =
      SimProcess::Start({.scenario = Scenario(fromEnv ? "" : dsn_), .password = kPlatformPassword});
  ASSERT_TRUE(sim) << sim.error().text();
  const fs::path model = (*sim)->state_dir() / "host-models/m/v1";
  WriteText(model / "weights.bin", std::string(512, 'w'));
  std::map<std::string, std::optional<std::string>> env = {{"TMPDIR", root_.string()}};
  if (fromEnv) env["ORVALO_MYSQL_DSN"] = dsn_;
  ServerUnderTest server(**sim, root_ / "server", env);
  ASSERT_TRUE(server.ready()) << server.failure();
  if (fromEnv) {
    EXPECT_NE(server.process().Err().find("mysqlDsn: from ORVALO_MYSQL_DSN"), std::string::npos)
        << server.process().Err();
  }

  auto inference = [&](const std::string& url) {
    return R"({"version":"v1","model":{"id":4,"name":"m","path":"m/v1"},"image":{"imageID":7},)"
           R"("code_config":)" +
           CodeConfig(url) +
           R"(,"resource":{"clusterId":"sim-cluster-1","type":"CPU","name":"c1",)"
           R"("availableCount":1,"BaseResourceSpecs":[{"type":"CPU","name":"c1",)"
           R"("availableValue":2}]},"command":"src/train.py"})";
  };
  int clones = 0;
  auto uploadCode = [&](const std::string& url) {
    // A mount path is ignored: the code goes into a fresh temporary directory.
    const std::string clone = (root_ / ("clone-" + std::to_string(clones++))).string();
    return R"({"run_config":{"code_config":)" + CodeConfig(url, clone) +
           R"(,"command":"src/train.py","image":7}})";
  };
  const std::string repoURL = HTTPRepoURL();
  struct Exchange {
    std::string path, body;
    int code;
  };
  std::vector<Exchange> exchanges = {
      {"/api/v1/uploadCode", uploadCode(repoURL), 200},
      {"/api/v1/uploadCode", uploadCode(CredentialURL()), 500},
      {"/api/v1/submitTask", inference(repoURL), 200},
      {"/api/v1/submitTask", inference(CredentialURL()), 500},
      // A body the handler refuses: the reading error must not quote the secrets either.
      {"/api/v1/submitTask", inference(repoURL) + "}", 400},
  };
  if (!dsn_.empty()) {
    exchanges.push_back({"/api/v1/submitInferenceTaskAsync", inference(repoURL), 200});
    exchanges.push_back({"/api/v1/submitInferenceTaskAsync", inference(CredentialURL()), 200});
  }
  std::vector<std::string> taskIDs;
  for (const auto& e : exchanges) {
    CallResult r = server.Post(e.path, e.body);
    Json body = Json::parse(r.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << e.path << ": " << r.body << r.error;
    EXPECT_EQ(body.value("code", 0), e.code) << e.path << ": " << r.body;
    Collect("reply of " + e.path, r.body);
    if (e.path.ends_with("Async") && body.contains("data") && body["data"].is_object()) {
      taskIDs.push_back(body["data"].value("task_id", ""));
    }
  }

  // Each asynchronous task runs to its end; then its reply and its stored row are audited.
  std::shared_ptr<MySQL> db;
  if (!dsn_.empty()) {
    auto opened = NewMySQL(dsn_);
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
  }
  for (const auto& id : taskIDs) {
    std::string status;
    CallResult r;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline;) {
      r = server.Post("/api/v1/getInferenceTaskAsync", R"({"task_id":")" + id + R"("})");
      Json body = Json::parse(r.body, nullptr, false);
      status = body.is_discarded() ? "" : body["data"].value("status", "");
      if (status == "COMPLETED" || status == "FAILED") break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(status == "COMPLETED" || status == "FAILED") << r.body;
    Collect("async task " + id, r.body);
    auto row = db->QueryRow(Context::Background(),
                            "SELECT CONCAT_WS('|', request_json, progress, cluster_id, "
                            "job_set_id, error, result_json) FROM inference_async_task "
                            "WHERE task_id = ?",
                            {id});
    ASSERT_TRUE(row) << row.error().text();
    ASSERT_TRUE(row->has_value()) << "no row for " << id;
    ASSERT_TRUE((**row)[0].has_value());
    EXPECT_NE((**row)[0]->find("mount_path"), std::string::npos) << *(**row)[0];
    Collect("stored row " + id, *(**row)[0]);
  }
  if (db) db->Close();

  server.process().Kill();
  // The request lines are printed, with their secrets masked.
  EXPECT_NE(server.process().Out().find("GitPassword:******"), std::string::npos)
      << server.process().Out();
  Collect("server stdout", server.process().Out());
  Collect("server stderr", server.process().Err());
  CollectConfigClientLog();
  ExpectNoMarker();
}

// Start-up failures of the server end the process before it serves; each says what is
// wrong without showing a secret: the settings document, the database address and the API
// token stay out of every line.
TEST_F(SecretsAudit, ServerStartUpFailuresShowNoSecret) {
  markers_.push_back(kFakeDSNPassword);
  const std::string dsnAt = "u:" + std::string(kFakeDSNPassword) + "@";
  auto doc = [&](const std::string& dsn, const std::string& extra) {
    return "baseUrl: http://127.0.0.1:1/\nauthUrl: /login\nusername: demo\npassword: " +
           std::string(kPlatformPassword) + "\nmysqlDsn: \"" + dsn + "\"\n" + extra;
  };
  const fs::path tokenFile = root_ / "token";
  WriteText(tokenFile, std::string(kServerToken) + "\n");
  ::chmod(tokenFile.c_str(), 0644);
  struct Case {
    std::string name;
    std::string doc;
    std::vector<std::string> extraArgs;
    int exitStatus;
    std::vector<std::string> says;
    std::map<std::string, std::optional<std::string>> env = {};
    std::string prints = "";  // a part of the standard output (the settings line)
  };
  const std::string envDSN =
      dsnAt + "tcp(127.0.0.1:" + std::to_string(FreeLoopbackPort()) + ")/orvalo";
  const fs::path dsnFile = root_ / "dsn";
  WriteText(dsnFile, envDSN + "\n" + envDSN + "\n");
  const std::vector<Case> cases = {
      {"a settings value of the wrong type",
       doc(dsnAt + "tcp(127.0.0.1:1)/orvalo", "timeout: soon\n"),
       {},
       1,
       {"解析配置失败", "line 6", "field \"timeout\""}},
      {"a settings document that does not parse",
       doc("", "hostPath: [unclosed\n"),
       {},
       1,
       {"解析配置失败", "line "}},
      {"a database that does not answer",
       doc(dsnAt + "tcp(127.0.0.1:" + std::to_string(FreeLoopbackPort()) + ")/orvalo", ""),
       {},
       2,
       {"初始化MySQL失败"}},
      {"a database address that does not parse",
       doc(dsnAt + "tcp(127.0.0.1:1/orvalo", ""),
       {},
       2,
       {"初始化MySQL失败", "invalid DSN"}},
      {"a token file others may read",
       doc("", ""),
       {"--token-file", tokenFile.string()},
       1,
       {"Server failed to start: token file: " + tokenFile.string(), "mode 0644"}},
      {"a database of the environment that does not answer",
       doc("", ""),
       {},
       2,
       {"mysqlDsn: from ORVALO_MYSQL_DSN", "初始化MySQL失败"},
       {{"ORVALO_MYSQL_DSN", envDSN}}},
      {"a database address of the environment that does not parse",
       doc("", ""),
       {},
       2,
       {"初始化MySQL失败", "invalid DSN"},
       {{"ORVALO_MYSQL_DSN", dsnAt + "tcp(127.0.0.1:1/orvalo"}}},
      // A password without the '@' that ends it, or with the only '@' after the database
      // name: the settings line, the database line and the closing error mask it all the same.
      {"a database address without its '@'",
       doc("orvalo:" + std::string(kFakeDSNPassword) + "/orvalo", ""),
       {},
       2,
       {"初始化MySQL失败: invalid DSN: unknown network \"orvalo:******\"", "Error: "},
       {},
       "orvalo:******/orvalo"},
      {"a database address of the environment with its '@' after the last '/'",
       doc("", ""),
       {},
       2,
       {"初始化MySQL失败: invalid DSN: unknown network \"orvalo:******\"", "Error: "},
       {{"ORVALO_MYSQL_DSN", "orvalo:" + std::string(kFakeDSNPassword) + "/orvalo@127.0.0.1"}},
       "orvalo:******/orvalo@127.0.0.1"},
      {"a database address in the environment twice",
       doc("", ""),
       {},
       2,
       {"Server failed to start: ORVALO_MYSQL_DSN and ORVALO_MYSQL_DSN_FILE are both set"},
       {{"ORVALO_MYSQL_DSN", envDSN}, {"ORVALO_MYSQL_DSN_FILE", dsnFile.string()}}},
      {"a database address file of several lines",
       doc("", ""),
       {},
       2,
       {"Server failed to start: ORVALO_MYSQL_DSN_FILE (" + dsnFile.string() +
        "): the database address spans several lines"},
       {{"ORVALO_MYSQL_DSN_FILE", dsnFile.string()}}},
  };
  for (const Case& c : cases) {
    auto sim = SimProcess::Start({.config_doc = c.doc, .password = kPlatformPassword});
    ASSERT_TRUE(sim) << sim.error().text();
    std::vector<std::string> args = {"server", "--port", std::to_string(FreeLoopbackPort())};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    ProcessResult r = RunProcess(OrvaloBinary(), args, SimEnv(**sim, c.env), 60s);
    EXPECT_EQ(r.exit_status, c.exitStatus) << c.name << "\n" << r.out << r.err;
    for (const std::string& s : c.says) {
      EXPECT_NE(r.err.find(s), std::string::npos) << c.name << ": no \"" << s << "\" in\n" << r.err;
    }
    EXPECT_NE(r.out.find(c.prints), std::string::npos)
        << c.name << ": no \"" << c.prints << "\" in\n"
        << r.out;
    EXPECT_EQ(r.out.find("Starting HTTP server"), std::string::npos) << c.name << "\n" << r.out;
    Collect(c.name + " stdout", r.out);
    Collect(c.name + " stderr", r.err);
  }
  ExpectNoMarker();
}

}  // namespace
}  // namespace orvalo::testing::e2e
