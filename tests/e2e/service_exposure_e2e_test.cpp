// `orvalo server` as an outside caller meets it: the real binary with an API token against
// orvalo-sim, and tables of hostile requests. Each row checks the reply and whether the
// simulator received an upload (a new package in its state directory; in a table where no
// row may upload, also no upload access line of the simulator); at the end no
// package may hold anything from outside the model directory, and no clone directory may
// be left behind.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "e2e/e2e_support.h"
#include "models/record.h"
#include "testing/file_text.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "tok-5b7e0c1f9a2d";
constexpr const char* kOutsideSecret = "OUTSIDE-SECRET-0f3a";
constexpr const char* kUploadPath = "/sim/storage/upload";

size_t CountEntries(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) n++;
  return n;
}

struct Row {
  std::string name;
  std::string path;
  std::string body;
  std::string authorization;  // the header's value; empty: no header
  long httpStatus;
  std::string replyPrefix;  // the reply body starts with this
  bool uploads;             // a package appears on the simulator
  std::function<void(const std::string& name)> check = nullptr;  // more checks after the reply
};

class ServiceExposure : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    root_ = dir_.path();
    ASSERT_TRUE(MakeRepository(root_ / "repo"));
    repo_ = std::make_unique<HTTPRepository>(root_ / "repo", root_ / "bare.git");
    ASSERT_TRUE(repo_->ok());
    WriteText(root_ / "outside/secret.txt", kOutsideSecret);
    fs::create_directories(root_ / "tmp");
    // A stand-in ssh first on the server's PATH: it records each call (its arguments, the
    // key file it is given with -i and that file's mode) and fails as an unreachable host.
    WriteText(root_ / "bin/ssh",
              "#!/bin/sh\ncalls=" + SshCalls().string() + "\n" +
                  "key=; prev=\n"
                  "for a in \"$@\"; do [ \"$prev\" = -i ] && key=$a; prev=$a; done\n"
                  "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
                  "  printf ' key=%s mode=%s\\n' \"$key\" \"$(stat -c %a \"$key\")\"\n"
                  "} >> \"$calls\"\n"
                  "echo 'ssh: connect to host git.invalid port 22: Connection "
                  "refused' >&2\n"
                  "exit 255\n");
    fs::permissions(root_ / "bin/ssh", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    auto sim = SimProcess::Start({.scenario = Scenario()});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    models_ = sim_->state_dir() / "host-models";
    WriteText(models_ / "m/v1/weights.bin", "weights-v1");
    WriteText(models_ / "m/v2/weights.bin", "weights-v2");
    fs::create_symlink(root_ / "outside/secret.txt", models_ / "m/v2/leak");
    fs::create_directory_symlink(root_ / "outside", models_ / "link");

    server_ = std::make_unique<ServerUnderTest>(
        *sim_, root_ / "server",
        std::map<std::string, std::optional<std::string>>{
            {"ORVALO_SERVER_TOKEN", kToken},
            {"TMPDIR", (root_ / "tmp").string()},
            {"PATH", (root_ / "bin").string() + ":" + (path != nullptr ? path : "")}});
    ASSERT_TRUE(server_->ready()) << server_->failure();
  }

  // The simulator's scenario.
  virtual std::string Scenario() const { return "statuses: [{status: Running}]\n"; }

  size_t Packages() const { return CountEntries(sim_->state_dir() / "packages"); }
  fs::path SshCalls() const { return root_ / "ssh-calls.txt"; }

  void RunRows(const std::vector<Row>& rows) {
    const bool anyUploads =
        std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.uploads; });
    for (const Row& row : rows) {
      std::vector<std::string> headers;
      if (!row.authorization.empty()) headers.push_back("Authorization: " + row.authorization);
      const size_t before = Packages();
      const std::string outBefore = server_->process().Out();
      CallResult r = Call(server_->port(), "POST", row.path, row.body, 120000, headers);
      EXPECT_EQ(r.status, row.httpStatus) << row.name << ": " << r.body << r.error;
      EXPECT_TRUE(r.body.starts_with(row.replyPrefix))
          << row.name << "\n  got:  " << r.body << "\n  want: " << row.replyPrefix << "...";
      if (row.uploads) {
        EXPECT_GT(Packages(), before) << row.name << ": " << r.body;
      } else {
        EXPECT_EQ(Packages(), before) << row.name << ": the simulator received an upload";
        if (!anyUploads) {
          // No row of the table uploads, so no late access line of an earlier row can
          // appear: any upload line at all came from a refused request.
          EXPECT_EQ(UploadLines(), 0u) << row.name << ": the simulator received an upload";
        }
      }
      if (row.check) row.check(row.name);
      if (row.httpStatus == 401) {
        // Nothing but the access line, which is written after the reply: wait for it, so
        // that an empty output (nothing logged at all) does not pass for a quiet refusal.
        std::string added;
        EXPECT_TRUE(PollUntil([&] {
          added = server_->process().Out().substr(outBefore.size());
          return added.find("| 401 |") != std::string::npos &&
                 added.find("\"" + row.path + "\"") != std::string::npos;
        })) << row.name
            << ": no access line for the refusal:\n"
            << added;
        for (size_t p = 0; p < added.size();) {
          size_t end = added.find('\n', p);
          std::string line = added.substr(p, end == std::string::npos ? end : end - p);
          EXPECT_TRUE(line.empty() || line.starts_with("[HTTP]")) << row.name << ": " << line;
          if (end == std::string::npos) break;
          p = end + 1;
        }
      }
    }
  }

  // How many uploads the simulator has logged (one access line each).
  size_t UploadLines() const {
    const std::string out = sim_->Output();
    size_t n = 0;
    for (size_t at = out.find(kUploadPath); at != std::string::npos;
         at = out.find(kUploadPath, at + 1)) {
      n++;
    }
    return n;
  }

  std::string Bearer() const { return std::string("Bearer ") + kToken; }

  // An inference submission with the model record `model` and the code record `code`.
  static std::string Submission(const std::string& model, const std::string& code,
                                const std::string& subModel = "") {
    return R"({"model":)" + model + (subModel.empty() ? "" : R"(,"sub_model":)" + subModel) +
           R"(,"image":{"imageID":7},"code_config":)" + code +
           R"(,"resource":{"clusterId":"sim-cluster-1","type":"CPU","name":"c1",)"
           R"("availableCount":1},"command":"src/train.py"})";
  }
  // `branch` is JSON string text (escapes allowed).
  std::string Code(const std::string& url, const std::string& mountPath = "",
                   const std::string& branch = "main") const {
    return R"({"git_url":")" + url + R"(","git_branch":")" + branch + R"(","mount_path":")" +
           mountPath + R"("})";
  }
  static std::string UploadCodeBody(const std::string& code) {
    return R"({"run_config":{"code_config":)" + code + R"(,"command":"src/train.py","image":7}})";
  }
  static std::string Model(const std::string& mountPath, const std::string& path = "m/v1") {
    return R"({"name":"m","path":")" + path + R"(","mount_path":")" + mountPath + R"("})";
  }

  ScratchDir dir_;
  fs::path root_;
  fs::path models_;
  std::unique_ptr<HTTPRepository> repo_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<ServerUnderTest> server_;
};

TEST_F(ServiceExposure, HostileRequestsAreRefusedAndUploadNothing) {
  const std::string unauthorized =
      R"x({"code":401,"data":null,"message":"未授权: 缺少或错误的访问令牌 (Authorization: Bearer <token>)"})x";
  const std::string badRequest = R"({"code":400,"message":"请求参数错误: )";
  std::vector<Row> rows;

  // The token, on every route under /api/v1.
  for (const char* route : {"/api/v1/uploadModel", "/api/v1/uploadCode", "/api/v1/submitTask",
                            "/api/v1/getTaskStatus", "/api/v1/stopInferenceTask",
                            "/api/v1/submitInferenceTaskAsync", "/api/v1/getInferenceTaskAsync"}) {
    const std::string r = route;
    const std::string model = R"({"path":"m/v1"})";
    rows.push_back({r + " without a token", r, model, "", 401, unauthorized, false});
    rows.push_back({r + " with a wrong token", r, model, "Bearer wrong", 401, unauthorized, false});
    rows.push_back(
        {r + " with the token and more", r, model, Bearer() + "x", 401, unauthorized, false});
    rows.push_back({r + " with the token as Basic", r, model, std::string("Basic ") + kToken, 401,
                    unauthorized, false});
    rows.push_back({r + " with a prefix of the token", r, model,
                    Bearer().substr(0, Bearer().size() - 1), 401, unauthorized, false});
    rows.push_back({r + " with the token", r, "", Bearer(), 200, badRequest + "EOF", false});
    rows.push_back({r + " with the token, scheme in lower case", r, "",
                    std::string("bearer ") + kToken, 200, badRequest + "EOF", false});
  }

  // Model directories, on each model route.
  const std::string outside = (root_ / "outside").string();
  const std::string dotdot = (models_ / "m/../..").string();
  const std::string viaLink = (models_ / "link").string();
  struct Place {
    std::string route, member;
    std::function<std::string(const std::string& model)> body;
  };
  const std::string goodCode = Code(repo_->url());
  const std::vector<Place> places = {
      {"/api/v1/uploadModel", "", [](const std::string& m) { return m; }},
      {"/api/v1/submitTask", "model.",
       [&](const std::string& m) { return Submission(m, goodCode); }},
      {"/api/v1/submitTask", "sub_model.",
       [&](const std::string& m) { return Submission(Model(""), goodCode, m); }},
      {"/api/v1/submitInferenceTaskAsync", "model.",
       [&](const std::string& m) { return Submission(m, goodCode); }},
  };
  for (const Place& p : places) {
    const std::string refused = badRequest + p.member + "mount_path: the directory ";
    rows.push_back({p.route + " " + p.member + "mount_path outside the model directory", p.route,
                    p.body(Model(outside)), Bearer(), 200, refused + "lies outside", false});
    rows.push_back({p.route + " " + p.member + "mount_path /etc", p.route, p.body(Model("/etc")),
                    Bearer(), 200, refused + "lies outside", false});
    rows.push_back({p.route + " " + p.member + "mount_path climbing out with ..", p.route,
                    p.body(Model(dotdot)), Bearer(), 200, refused + "lies outside", false});
    rows.push_back({p.route + " " + p.member + "mount_path through a symbolic link", p.route,
                    p.body(Model(viaLink)), Bearer(), 200,
                    refused + "leads outside the model directory " + models_.string() +
                        " through a symbolic link",
                    false});
  }
  // An empty mount_path is resolved from "path" under the model directory, never from the
  // server's working directory.
  rows.push_back({"/uploadModel with an empty mount_path", "/api/v1/uploadModel", Model(""),
                  Bearer(), 200, R"({"code":200,"message":"success","data":{"modelID":)", true});
  rows.push_back({"/uploadModel with a path climbing out", "/api/v1/uploadModel",
                  Model("", "../../outside"), Bearer(), 200,
                  R"({"code":500,"message":"准备模型失败: )", false});
  // A link inside a model directory that leads out of it is not followed.
  rows.push_back({"/uploadModel of a directory holding a link out", "/api/v1/uploadModel",
                  Model("", "m/v2"), Bearer(), 200,
                  R"({"code":200,"message":"success","data":{"modelID":)", true});

  // Repository addresses.
  const std::string fileURL = "file://" + (root_ / "repo").string();
  const std::string localPath = (root_ / "repo").string();
  const std::string uploadCodeRefused = badRequest + "run_config.code_config.git_url: ";
  auto uploadCode = [&](const std::string& code) { return UploadCodeBody(code); };
  rows.push_back({"/uploadCode from file://", "/api/v1/uploadCode", uploadCode(Code(fileURL)),
                  Bearer(), 200, uploadCodeRefused + "the transport \\\"file\\\" is not accepted",
                  false});
  rows.push_back({"/uploadCode from a local path", "/api/v1/uploadCode",
                  uploadCode(Code(localPath)), Bearer(), 200,
                  uploadCodeRefused + "a local path is not accepted", false});
  rows.push_back({"/uploadCode through a remote helper", "/api/v1/uploadCode",
                  uploadCode(Code("ext::sh -c touch% /tmp/x")), Bearer(), 200,
                  uploadCodeRefused + "the transport \\\"ext\\\" is not accepted", false});
  rows.push_back({"/submitTask from file://", "/api/v1/submitTask",
                  Submission(Model(""), Code(fileURL)), Bearer(), 200,
                  badRequest + "code_config.git_url: the transport \\\"file\\\" is not accepted",
                  false});
  rows.push_back({"/submitInferenceTaskAsync from a local path", "/api/v1/submitInferenceTaskAsync",
                  Submission(Model(""), Code(localPath)), Bearer(), 200,
                  badRequest + "code_config.git_url: a local path is not accepted", false});

  // A caller's code directory is never created or cloned into.
  const fs::path planted = root_ / "home/.ssh";
  rows.push_back({"/uploadCode into a caller's directory", "/api/v1/uploadCode",
                  uploadCode(Code(repo_->url(), planted.string())), Bearer(), 200,
                  R"({"code":200,"message":"success","data":{"codeID":)", true});
  rows.push_back({"/submitTask into a caller's directory", "/api/v1/submitTask",
                  Submission(Model(""), Code(repo_->url(), planted.string())), Bearer(), 200,
                  R"({"code":200,"msg":"","data":{"taskInfo":)", true});

  RunRows(rows);

  // A route under /api/v1 of another method is guarded the same way: the task listing.
  CallResult list = Call(server_->port(), "GET", "/api/v1/tasks");
  EXPECT_EQ(list.status, 401);
  EXPECT_EQ(list.body, unauthorized);
  CallResult listed =
      Call(server_->port(), "GET", "/api/v1/tasks", "", 20000, {"Authorization: " + Bearer()});
  EXPECT_EQ(listed.status, 200) << listed.body;

  EXPECT_FALSE(fs::exists(planted)) << "a caller's code directory was created";
  EXPECT_FALSE(fs::exists(planted.parent_path()));
  // Every clone directory is gone again.
  EXPECT_EQ(CountEntries(root_ / "tmp"), 0u);
  // Nothing from outside the model directory reached the platform.
  std::error_code ec;
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(sim_->state_dir() / "packages", ec);
       !ec && it != fs::end(it); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    files++;
    EXPECT_NE(it->path().filename(), "leak") << it->path();
    EXPECT_EQ(ReadFileText(it->path()).find(kOutsideSecret), std::string::npos) << it->path();
  }
  EXPECT_GT(files, 0u);
  const std::string out = server_->process().Out();
  EXPECT_NE(out.find("跳过指向模型目录之外的符号链接: " + (models_ / "m/v2/leak").string()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("code_config.mount_path from the caller is ignored (" + planted.string()),
            std::string::npos)
      << out;
}

// Requests that would upload the whole model directory (every user's models), or hand git
// a branch or host it could take for something else. Every row is refused before anything
// reaches the platform or the repository; none of them uploads, so any upload line of the
// simulator is a failure.
TEST_F(ServiceExposure, EmptyModelsBadBranchesAndBadHostsAreRefusedBeforeAnyUpload) {
  const std::string badRequest = R"({"code":400,"message":"请求参数错误: )";
  const std::string root = models_.string();
  const std::string unnamed =
      "path: no model directory is named (path and mount_path are both empty)";
  const std::string wholeRoot =
      ": the directory is the model directory " + root + " itself, not a model directory below it";
  const std::string goodCode = Code(repo_->url());
  std::vector<Row> rows;
  auto refused = [&](const std::string& name, const std::string& route, const std::string& body,
                     const std::string& message) {
    rows.push_back({name, route, body, Bearer(), 200, badRequest + message, false});
  };

  // Models that name no directory, or the model directory itself.
  struct EmptyModel {
    std::string name, record, member, why;
  };
  const std::vector<EmptyModel> emptyModels = {
      {"null", "null", "path", ": no model directory is named"},
      {"{}", "{}", "path", ": no model directory is named"},
      {"an empty path", R"({"path":""})", "path", ": no model directory is named"},
      {"path \".\"", R"({"path":"."})", "path", wholeRoot},
      {"path \"m/..\"", R"({"path":"m/.."})", "path", wholeRoot},
      {"mount_path at the model directory", Model(root), "mount_path", wholeRoot},
      {"mount_path at the model directory with a slash", Model(root + "/", ""), "mount_path",
       wholeRoot},
  };
  for (const EmptyModel& m : emptyModels) {
    refused("/uploadModel with " + m.name, "/api/v1/uploadModel", m.record, m.member + m.why);
    refused("/submitTask with model " + m.name, "/api/v1/submitTask",
            Submission(m.record, goodCode), "model." + m.member + m.why);
    refused("/submitInferenceTaskAsync with model " + m.name, "/api/v1/submitInferenceTaskAsync",
            Submission(m.record, goodCode), "model." + m.member + m.why);
    if (m.record != "null") {  // a null sub_model is no sub_model
      refused("/submitTask with sub_model " + m.name, "/api/v1/submitTask",
              Submission(Model(""), goodCode, m.record), "sub_model." + m.member + m.why);
    }
  }
  refused("/submitTask without a model", "/api/v1/submitTask",
          R"({"image":{"imageID":7},"code_config":)" + goodCode + "}", "model." + unnamed);

  // Branch names git would not take as branch names (or would read as an option).
  struct BadBranch {
    std::string name, json, why;  // why: as it stands in the reply's JSON text
  };
  const std::vector<BadBranch> branches = {
      {"CR LF", R"(main\r\nX-Injected: 1)", "it holds a control character"},
      {"a leading '-'", "--upload-pack=touch x", "it starts with '-'"},
      {"a..b", "a..b", R"(it holds \"..\")"},
      {"x.lock", "x.lock", R"(a part ends with \".lock\")"},
  };
  for (const BadBranch& b : branches) {
    const std::string why = "code_config.git_branch: not a valid git branch name (" + b.why + ")";
    refused("/uploadCode from branch " + b.name, "/api/v1/uploadCode",
            UploadCodeBody(Code(repo_->url(), "", b.json)), "run_config." + why);
    refused("/submitTask from branch " + b.name, "/api/v1/submitTask",
            Submission(Model(""), Code(repo_->url(), "", b.json)), why);
    refused("/submitInferenceTaskAsync from branch " + b.name, "/api/v1/submitInferenceTaskAsync",
            Submission(Model(""), Code(repo_->url(), "", b.json)), why);
  }

  // Repository addresses without a host, or with one git or ssh could read as an option.
  const std::pair<std::string, std::string> hosts[] = {
      {"ssh://git@-oProxyCommand=x/r", "the address names no host"},
      {"git://@/r", "the address names no host"},
      {"git://@", "the address names no host"},
      {"https://user@/r.git", "the address names no host"},
      {"git@-x:r", "the address names no host or no path"},
      {"git@[-x]:r", "the address names no host or no path"},
  };
  for (const auto& [url, why] : hosts) {
    const std::string refusal = "code_config.git_url: " + why + "; only https";
    refused("/uploadCode from " + url, "/api/v1/uploadCode", UploadCodeBody(Code(url)),
            "run_config." + refusal);
    refused("/submitTask from " + url, "/api/v1/submitTask", Submission(Model(""), Code(url)),
            refusal);
    refused("/submitInferenceTaskAsync from " + url, "/api/v1/submitInferenceTaskAsync",
            Submission(Model(""), Code(url)), refusal);
  }

  const size_t repositoryRequests = repo_->requests();
  RunRows(rows);
  EXPECT_EQ(UploadLines(), 0u) << sim_->Output();
  for (const std::string& out : {server_->process().Out(), server_->process().Err()}) {
    EXPECT_EQ(out.find("X-Injected"), std::string::npos) << out;
  }
  EXPECT_EQ(Packages(), 0u);
  EXPECT_EQ(repo_->requests(), repositoryRequests) << "git reached the repository";
  EXPECT_EQ(CountEntries(root_ / "tmp"), 0u) << "a clone directory was made";
}

// An access line as the server writes it, for text that pretends to be one.
constexpr const char* kForgedLine =
    "[HTTP] 2024/06/10 - 12:00:00 | 200 |      1.2345ms |       127.0.0.1 | POST    "
    "\"/api/v1/FORGED\"";

// The same service on a platform that refuses to stop a job set with a message holding a
// forged access line and a terminal escape.
class ServiceExposureToAHostilePlatform : public ServiceExposure {
 protected:
  std::string Scenario() const override {
    // In YAML's double quotes: \n, \" and \x1b are escapes.
    return "statuses: [{status: Running}]\n"
           "faults: [{exchange: stop, kind: bad_code, count: 100, message: "
           R"("refused\n[HTTP] 2024/06/10 - 12:00:00 | 200 |      1.2345ms |       127.0.0.1 | )"
           R"(POST    \"/api/v1/PEER-FORGED\"\x1b[31m"}])"
           "\n";
  }
};

// Text from a caller (a logged request member) and from the platform (a refusal's message)
// reaches the server's lines with its control characters escaped: it neither starts a line
// of its own nor writes a terminal escape.
TEST_F(ServiceExposureToAHostilePlatform, CallerAndPlatformTextCannotForgeLinesOrEscapes) {
  const std::string hostile = std::string("v1\n") + kForgedLine + "\x1b[31m";
  // A model path holding control characters is refused before anything is read or printed;
  // a version holding them is printed, escaped, and the upload goes on.
  const Json badPath = {{"name", "m"}, {"path", "m/" + hostile}, {"mount_path", ""}};
  const Json model = {{"name", "m"}, {"version", hostile}, {"path", "m/v1"}, {"mount_path", ""}};
  RunRows({
      {"/uploadModel of a path holding a forged line", "/api/v1/uploadModel", badPath.dump(),
       Bearer(), 200,
       R"r({"code":400,"message":"请求参数错误: path: the name holds a control character (U+000A)")r",
       false},
      {"/uploadModel of a version holding a forged line", "/api/v1/uploadModel", model.dump(),
       Bearer(), 200, R"({"code":200,)", true},
      {"/stopInferenceTask refused with a forged line", "/api/v1/stopInferenceTask",
       R"({"localJobID":"1","jobSetID":"js-1"})", Bearer(), 200,
       R"({"code":500,"message":"停止任务失败: )", false},
  });

  const std::string escapedVersion = std::string("v1\\n") + kForgedLine + "\\x1b[31m";
  const std::string escapedRefusal =
      std::string("refused\\n[HTTP] 2024/06/10 - 12:00:00 | 200 |      1.2345ms |       ") +
      "127.0.0.1 | POST    \"/api/v1/PEER-FORGED\"\\x1b[31m";
  // Both replies are answered before their lines are complete: wait for the access lines.
  std::string out;
  EXPECT_TRUE(PollUntil([&] {
    out = server_->process().Out();
    return out.find("\"/api/v1/stopInferenceTask\"\n") != std::string::npos;
  })) << out;
  EXPECT_NE(
      out.find("[UploadModel] 请求参数: {Id:0 Name:m Version:" + escapedVersion + " Path:m/v1"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find(escapedRefusal), std::string::npos) << out;
  for (const std::string& text : {out, server_->process().Err()}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with("[HTTP] 2024/06/10")) << line;
    }
  }
}

// An ssh address is cloned with the caller's key and nothing else of this machine: without a
// key it is refused before git runs; with one, ssh is given only that key, from a private
// file that is gone once the clone has ended.
TEST_F(ServiceExposure, SshAddressesAreClonedWithTheCallersKeyOnly) {
  const std::string badRequest = R"({"code":400,"message":"请求参数错误: )";
  const std::string noKey =
      "code_config.ssh_key: an ssh repository address needs the caller's private key; the "
      "server never uses a key of its own";
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\\nKEY-TEXT-7c1e\\n-----END "
      "OPENSSH PRIVATE KEY-----\\n";
  auto withKey = [](const std::string& code, const std::string& key) {
    return code.substr(0, code.size() - 1) + R"(,"ssh_key":")" + key + R"("})";
  };
  const std::string keyFiles = (root_ / "tmp").string() + "/orvalo-server-";
  // The last call of the stand-in ssh: its options, a private key file, gone by now.
  auto sshWasGivenTheKeyOnly = [&](const std::string& name) {
    std::istringstream calls(ReadFileText(SshCalls()));
    std::string last;
    for (std::string line; std::getline(calls, line);) last = line;
    for (const char* option : {"[-i]", "[IdentitiesOnly=yes]", "[IdentityAgent=none]",
                               "[BatchMode=yes]", "[StrictHostKeyChecking=accept-new]"}) {
      EXPECT_NE(last.find(option), std::string::npos) << name << ": " << last;
    }
    const size_t at = last.rfind(" key=");
    const size_t mode = last.rfind(" mode=");
    ASSERT_TRUE(at != std::string::npos && mode != std::string::npos && at < mode)
        << name << ": " << last;
    const std::string file = last.substr(at + 5, mode - at - 5);
    EXPECT_TRUE(file.starts_with(keyFiles)) << name << ": " << file;
    EXPECT_EQ(last.substr(mode + 6), "600") << name;
    EXPECT_FALSE(fs::exists(file)) << name << ": the key file is left: " << file;
  };
  const std::string ssh = "ssh://git@git.invalid/org/r.git";
  const std::string scp = "git@git.invalid:org/r.git";
  std::vector<Row> rows;
  for (const std::string& url : {ssh, scp}) {
    for (const std::string& blank : {std::string(), std::string(" \\n\\t")}) {
      const std::string code = withKey(Code(url), blank);
      rows.push_back({"/uploadCode from " + url + " without a key", "/api/v1/uploadCode",
                      UploadCodeBody(code), Bearer(), 200, badRequest + "run_config." + noKey,
                      false});
      rows.push_back({"/submitTask from " + url + " without a key", "/api/v1/submitTask",
                      Submission(Model(""), code), Bearer(), 200, badRequest + noKey, false});
      rows.push_back({"/submitInferenceTaskAsync from " + url + " without a key",
                      "/api/v1/submitInferenceTaskAsync", Submission(Model(""), code), Bearer(),
                      200, badRequest + noKey, false});
    }
  }
  rows.push_back(
      {"/uploadCode from " + ssh + " with a key", "/api/v1/uploadCode",
       UploadCodeBody(withKey(Code(ssh), key)), Bearer(), 200,
       R"({"code":500,"message":"准备代码失败: 克隆失败: ssh: connect to host git.invalid)", false,
       sshWasGivenTheKeyOnly});
  rows.push_back(
      {"/submitTask from " + scp + " with a key", "/api/v1/submitTask",
       Submission(Model(""), withKey(Code(scp), key)), Bearer(), 200,
       R"({"code":500,"message":"提交推理任务失败: 准备代码失败: 克隆失败: ssh: connect to host git.invalid)",
       false, sshWasGivenTheKeyOnly});

  RunRows(rows);
  std::istringstream calls(ReadFileText(SshCalls()));
  size_t n = 0;
  for (std::string line; std::getline(calls, line);) n++;
  EXPECT_EQ(n, 2u) << "ssh ran for a request without a key";
  EXPECT_EQ(UploadLines(), 0u) << sim_->Output();
  for (const std::string& out : {server_->process().Out(), server_->process().Err()}) {
    EXPECT_EQ(out.find("KEY-TEXT-7c1e"), std::string::npos) << out;
  }
  // No clone directory and no key file is left; the host keys of the first use are kept in
  // a directory of the server's user only.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root_ / "tmp")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"orvalo-ssh-" + std::to_string(::geteuid())});
  EXPECT_EQ(fs::status(root_ / "tmp" / left.front()).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(ServiceExposure, ProbesAndTheDocumentationStayOpen) {
  for (const char* path : {"/health", "/metrics", "/ready", "/swagger/index.html"}) {
    CallResult r = Call(server_->port(), "GET", path);
    EXPECT_NE(r.status, 401) << path;
    EXPECT_EQ(r.error, "") << path;
  }
  CallResult doc = Call(server_->port(), "GET", "/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  Json spec = Json::parse(doc.body, nullptr, false);
  ASSERT_FALSE(spec.is_discarded());
  EXPECT_EQ(spec["components"]["securitySchemes"]["bearerAuth"]["scheme"], "bearer");
  EXPECT_EQ(spec["paths"]["/api/v1/uploadModel"]["post"]["security"][0].count("bearerAuth"), 1u);
}

}  // namespace
}  // namespace orvalo::testing::e2e
