// End-to-end tests of orvalo-sim: the real binary on a loopback port, driven over HTTP.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "models/api_inference.h"
#include "models/auth.h"
#include "models/binding.h"
#include "models/job.h"
#include "models/record.h"
#include "models/storage.h"
#include "models/workflow.h"
#include "sim_client.h"
#include "testing/file_text.h"
#include "testing/poll.h"
#include "testing/scratch_dir.h"
#include "testing/sim_process.h"

namespace orvalo::simtest {
namespace {

namespace fs = std::filesystem;
using orvalo::testing::ReadFileText;
using orvalo::testing::ScratchDir;
using orvalo::testing::SimProcess;
using orvalo::testing::SimProcessOptions;

// These ids match the buckets that the login reply gives user 1001, as the first SimAuth test
// checks. The bucket decides what a package can be bound as: a package in 101 is refused as a
// dataset.
constexpr int64_t kCodeBucket = 101;
constexpr int64_t kDatasetBucket = 102;
constexpr int64_t kModelBucket = 104;
constexpr const char* kCluster = "sim-cluster-1";

// A timeline the tests move on themselves: every status but the last lasts until the job
// set is advanced, so each is seen whatever the speed of the machine. Only the result's
// short delay runs on the clock, and the tests merely wait for it.
constexpr const char* kSteppedScenario = R"(
statuses:
  - {status: Pending, until: advanced}
  - {status: Running, until: advanced}
  - {status: Completed}
inference_statuses: [{status: Deploying, until: advanced}, {status: Running}]
log_interval_seconds: 0.1
result_delay_seconds: 0.3
)";

// How many entries the state directory's `sub` holds ("packages", "bindings", "jobsets").
size_t StateEntries(const SimProcess& sim, const std::string& sub) {
  // Counts direct children, so a package counts once however many files it has. The directory has
  // to exist, as the iterator throws otherwise.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(sim.state_dir() / sub)) ++n;
  return n;
}

// A presign request for a new package `name` in `bucket`.
Json PresignUpload(int64_t bucket, const std::string& name) {
  // Member names and types follow the platform's spelling exactly, because the simulator answers
  // 400 to a missing, unknown or differently cased key. A new package has no id yet, hence
  // packageID 0.
  return {{"userID", 1001},
          {"info",
           {{"type", "createUpload"},
            {"params",
             {{"bucketID", bucket},
              {"name", name},
              {"packageID", 0},
              {"zip", false},
              {"copyTo", nullptr},
              {"copyToPath", nullptr}}}}}};
}

// A failed start records a failure and gives null rather than ending the test, since the ASSERT
// macros cannot be used in a function that returns a value. Callers therefore follow it with
// ASSERT_TRUE(sim) before the first use.
std::unique_ptr<SimProcess> StartSim(SimProcessOptions opts = {}) {
  auto sim = SimProcess::Start(std::move(opts));
  EXPECT_TRUE(sim) << sim.error().text();
  return sim ? std::move(*sim) : nullptr;
}

// A client logged in to `sim`.
SimClient LoggedIn(const SimProcess& sim) {
  SimClient c(sim.BaseURL());
  HttpResult r = c.Login(sim.user(), sim.password());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(c.token().empty()) << r.body;
  return c;
}

// Builds the request that binds a code package. objects and bootstrap must be object ids of that
// package, as the simulator refuses others; the start file is named by its object id, not its
// path. Tests reuse it with wrong values, or edit the result, to get a request that has to be
// refused.
Json CodeBind(int64_t package, const std::vector<int64_t>& objects, int64_t bootstrap,
              const std::string& cluster = kCluster) {
  Json info = {{"type", "binding"},
               {"localPath", "/"},
               {"objectIDs", objects},
               {"bindingInfo",
                {{"type", "code"},
                 {"name", "code-T1"},
                 {"description", "代码绑定"},
                 {"imageID", 7},
                 {"bootstrapObjectID", bootstrap},
                 {"packageID", package},
                 {"clusterID", cluster}}}};
  return {{"userID", 1001},
          {"appInstanceID", 2},
          {"appSetInfo",
           {{"apps", Json::array({{{"type", "sceneAPI"},
                                   {"name", "code-T1"},
                                   {"description", "代码绑定"},
                                   {"info", info}}})}}}};
}

// A dataset binding names no start file or image and leaves its cluster list empty. Json::array()
// is needed there, because bare empty braces would not give an empty JSON array.
Json DatasetBind(int64_t package, const std::vector<int64_t>& objects) {
  Json info = {{"type", "binding"},
               {"localPath", "/"},
               {"objectIDs", objects},
               {"bindingInfo",
                {{"type", "dataset"},
                 {"name", "dataset-T1"},
                 {"description", "数据集绑定"},
                 {"category", "image"},
                 {"packageID", package},
                 {"clusterIDs", Json::array()}}}};
  return {{"userID", 1001},
          {"appInstanceID", 2},
          {"appSetInfo",
           {{"apps", Json::array({{{"type", "sceneAPI"},
                                   {"name", "dataset-T1"},
                                   {"description", "数据集绑定"},
                                   {"info", info}}})}}}};
}

// A model binding adds the places the package was copied to and a list of clusters, where a code
// binding takes a single clusterID.
Json ModelBind(int64_t package, const std::vector<int64_t>& objects) {
  Json info = {{"type", "binding"},
               {"localPath", "/"},
               {"objectIDs", objects},
               {"copiedTo", {23}},
               {"copiedToFullRoots", Json::array({"/sim-storage/23/model/m"})},
               {"bindingInfo",
                {{"type", "model"},
                 {"name", "model-T1"},
                 {"description", "模型绑定"},
                 {"category", ""},
                 {"modelType", "image_classification"},
                 {"env", "pytorch"},
                 {"packageID", package},
                 {"clusterIDs", Json::array({kCluster})}}}};
  return {{"userID", 1001},
          {"appInstanceID", 2},
          {"appSetInfo",
           {{"apps", Json::array({{{"type", "sceneAPI"},
                                   {"name", "model-T1"},
                                   {"description", "模型绑定"},
                                   {"info", info}}})}}}};
}

// Builds the job with local id 1, which the data-return job and the details, log and result
// queries refer to. A binding id of 0 stands for no binding: the inference test passes dataset 0,
// and sub_model is 0 in each job built here. The epochs, lr and A100 values come back in the
// result's summary, where the training test looks for them.
Json MainJob(const std::string& type, int64_t code, int64_t dataset, int64_t model) {
  Json job = {{"localJobID", "1"},
              {"name", "remote-taskABCDEFGH"},
              {"description", "材料平台远程任务"},
              {"type", type},
              {"files",
               {{"dataset", {{"type", "Binding"}, {"bindingID", dataset}}},
                {"model", {{"type", "Binding"}, {"bindingID", model}}},
                {"image", {{"type", "Image"}, {"imageID", 7}}},
                {"sub_model", {{"type", "Binding"}, {"bindingID", 0}}}}},
              {"jobResources",
               {{"scheduleStrategy", "dataLocality"},
                {"clusters", Json::array({{{"clusterID", kCluster},
                                           {"runtime",
                                            {{"envs", {{"epochs", "3"}, {"lr", "0.01"}}},
                                             {"params", {{"epochs", "3"}, {"lr", "0.01"}}}}},
                                           {"code", {{"type", "Binding"}, {"bindingID", code}}},
                                           {"resources", Json::array({{{"type", "GPU"},
                                                                       {"name", "A100"},
                                                                       {"availableValue", 1},
                                                                       {"number", 1}}})}}})}}}};
  if (type == "QTX_Inference") job["onlyCreate"] = true;
  return job;
}

// Pairs the training job with a DataReturn job that targets it through targetJobID 1. Without this
// second job the simulator refuses a training set, as a later case shows. Json::array is spelled
// out for the one-element lists, since nested bare braces can be read as an object instead.
Json TrainingJobSet(int64_t code, int64_t dataset, int64_t model) {
  Json ret = {
      {"localJobID", "4"},
      {"type", "DataReturn"},
      {"targetJob",
       Json::array(
           {{{"targetJobID", "1"},
             {"inputParams",
              {{"PackageName", "Name"}, {"ClusterID", "ClusterID"}, {"Output", "Output"}}}}})}};
  return {{"userID", 1001},
          {"jobSetInfo", {{"jobs", Json::array({MainJob("AI", code, dataset, model), ret})}}}};
}

// Decodes with the program's own record; a failure fails the test.
template <class T>
T Decoded(const Json& j) {
  // A failed decode is recorded without stopping the test, and out is returned as far as it was
  // filled.
  T out{};
  Status st = FromJson(j, out);
  EXPECT_TRUE(st) << (st ? "" : st.error().text()) << "\n" << j.dump();
  return out;
}

// The binding reply nests JSON in JSON: message is itself a text such as
// {"bindingID":0,"error":"..."} and has to be decoded a second time. 0 is what the platform sends
// for a refusal, so -1 marks a reply that could not be decoded at either level.
int64_t BindingIDOf(const HttpResult& r) {
  auto reply = DecodeJson<BindingResponse>(r.body);
  if (!reply) return -1;
  auto inner = DecodeJson<BindingResult>(reply->Message);
  return inner ? inner->BindingID : -1;
}

// Uploads and binds a small code package, a dataset and a model; their binding ids.
struct Bound {
  // code_package is kept beside the ids because tests build faulty bindings from its object ids
  // and look for its file hash in the result.
  int64_t code = 0, dataset = 0, model = 0;
  PackageCreateResponse code_package;
};

Bound BindAll(const SimClient& c) {
  Bound b;
  // The start file goes first, so ids.at(0) is train.py; objects come back in upload order.
  // lib%2Futil.py is the escaped form of lib/util.py. Code is uploaded without a copy kind, the
  // dataset and the model with one.
  Json code = c.UploadPackage(kCodeBucket, "code-T1",
                              {{"train.py", "print('train')\n"}, {"lib%2Futil.py", "X = 1\n"}});
  auto pkg = Decoded<PackageCreateResponse>(code);
  b.code_package = pkg;
  int64_t pid = pkg.Data.Package_.PackageID;
  std::vector<int64_t> ids;
  for (const auto& o : pkg.Data.Objects) ids.push_back(o.ObjectID);
  b.code = BindingIDOf(c.Post("/apis/wuq/v2/app/submit", CodeBind(pid, ids, ids.at(0))));
  Json ds = c.UploadPackage(kDatasetBucket, "dataset-T1", {{"d.csv", "1,2\n"}}, "dataset");
  auto dpkg = Decoded<PackageCreateResponse>(ds);
  b.dataset = BindingIDOf(
      c.Post("/apis/wuq/v2/app/submit",
             DatasetBind(dpkg.Data.Package_.PackageID, {dpkg.Data.Objects.at(0).ObjectID})));
  Json md = c.UploadPackage(kModelBucket, "model-T1", {{"w.bin", "weights"}}, "model");
  auto mpkg = Decoded<PackageCreateResponse>(md);
  b.model =
      BindingIDOf(c.Post("/apis/wuq/v2/app/submit", ModelBind(mpkg.Data.Package_.PackageID,
                                                              {mpkg.Data.Objects.at(0).ObjectID})));
  // A refused binding gives 0 and an undecodable reply -1, so a positive id shows that the package
  // was both uploaded and bound.
  EXPECT_GT(b.code, 0);
  EXPECT_GT(b.dataset, 0);
  EXPECT_GT(b.model, 0);
  return b;
}

// ---------------------------------------------------------------- configuration server

TEST(SimConfig, ServesTheSettingsDocumentThatPointsBackAtTheSimulator) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  SimClient c(sim->BaseURL());
  HttpResult r = c.Raw(
      "GET", sim->BaseURL() + "nacos/v1/cs/configs?dataId=remote-task-config&group=RIRE", "", {});
  ASSERT_EQ(r.status, 200) << r.body;
  YAML::Node doc = YAML::Load(r.body);
  for (const char* key : {"authUrl", "username", "password", "baseUrl", "timeout", "tokenTtl",
                          "hostPath", "subPath", "mysqlDsn"}) {
    EXPECT_TRUE(doc[key]) << "missing key " << key << " in\n" << r.body;
  }
  EXPECT_EQ(doc["baseUrl"].as<std::string>(), sim->BaseURL());
  EXPECT_EQ(doc["username"].as<std::string>(), sim->user());
  EXPECT_EQ(doc["password"].as<std::string>(), sim->password());
  EXPECT_GT(doc["timeout"].as<int>(), 0);

  // The document's own login address and credentials work.
  HttpResult login =
      c.Raw("POST", doc["baseUrl"].as<std::string>() + doc["authUrl"].as<std::string>(),
            Json{{"password", doc["password"].as<std::string>()},
                 {"username", doc["username"].as<std::string>()}}
                .dump(),
            {"Content-Type: application/json"});
  EXPECT_EQ(login.json().value("code", 0), 200) << login.body;

  // One query has another dataId, one another group and one an added tenant: each differs from the
  // working query in a single point, and each has to miss.
  for (const char* query : {"dataId=other&group=RIRE", "dataId=remote-task-config&group=X",
                            "dataId=remote-task-config&group=RIRE&tenant=dev"}) {
    HttpResult miss = c.Raw("GET", sim->BaseURL() + "nacos/v1/cs/configs?" + query, "", {});
    EXPECT_EQ(miss.status, 404) << query;
  }
}

TEST(SimConfig, DocumentCanBeReplacedOrAdjusted) {
  struct Case {
    const char* name;
    SimProcessOptions opts;
    std::function<void(const std::string& body)> check;
  };
  // The first two cases replace the document, so the body must equal the given text to the byte.
  // The third merges: timeout and mysqlDsn override, extra is added and baseUrl stays in place.
  std::vector<Case> cases;
  cases.push_back({"--config-doc",
                   {.config_doc = "baseUrl: http://elsewhere/\ntimeout: 3\n"},
                   [](const std::string& body) {
                     EXPECT_EQ(body, "baseUrl: http://elsewhere/\ntimeout: 3\n");
                   }});
  cases.push_back({"scenario config_doc",
                   {.scenario = "config_doc: \"timeout: 9\\n\"\n"},
                   [](const std::string& body) { EXPECT_EQ(body, "timeout: 9\n"); }});
  cases.push_back(
      {"scenario config",
       {.scenario = "config: {timeout: 7, mysqlDsn: 'u:p@tcp(127.0.0.1:3306)/db', extra: x}\n"},
       [](const std::string& body) {
         YAML::Node doc = YAML::Load(body);
         EXPECT_EQ(doc["timeout"].as<int>(), 7);
         EXPECT_EQ(doc["mysqlDsn"].as<std::string>(), "u:p@tcp(127.0.0.1:3306)/db");
         EXPECT_EQ(doc["extra"].as<std::string>(), "x");
         EXPECT_TRUE(doc["baseUrl"]);
       }});
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto sim = StartSim(tc.opts);
    ASSERT_TRUE(sim);
    HttpResult r =
        SimClient(sim->BaseURL())
            .Raw("GET", sim->BaseURL() + "nacos/v1/cs/configs?dataId=remote-task-config&group=RIRE",
                 "", {});
    ASSERT_EQ(r.status, 200);
    tc.check(r.body);
  }
}

// ---------------------------------------------------------------- login, clusters, tokens

TEST(SimAuth, LoginGivesATokenAndTheUsersBuckets) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  SimClient c(sim->BaseURL());
  HttpResult r = c.Login(sim->user(), sim->password());
  ASSERT_EQ(r.status, 200);
  auto reply = Decoded<AuthResponse>(r.json());
  EXPECT_EQ(reply.Code, 200);
  EXPECT_FALSE(reply.Data.Token.empty());
  EXPECT_EQ(reply.Data.WuqUserInfo.Data.UserID, 1001);
  EXPECT_EQ(reply.Data.WuqUserInfo.Data.Buckets_.Code, kCodeBucket);
  EXPECT_EQ(reply.Data.WuqUserInfo.Data.Buckets_.Dataset, kDatasetBucket);
  EXPECT_EQ(reply.Data.WuqUserInfo.Data.Buckets_.Model, kModelBucket);

  // The platform reports a wrong password inside a normal reply: HTTP 200 with code 401. The
  // request without username, below, is a malformed one and gets HTTP 400 with a text that names
  // the member.
  HttpResult wrong = SimClient(sim->BaseURL()).Login(sim->user(), "not-the-password");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.json().value("code", 0), 401) << wrong.body;
  EXPECT_FALSE(wrong.json()["message"].get<std::string>().empty());

  HttpResult shape = c.Raw("POST", sim->BaseURL() + "/auth/login", R"({"password":"x"})",
                           {"Content-Type: application/json"});
  EXPECT_EQ(shape.status, 400);
  EXPECT_EQ(shape.json().value("code", 0), 400);
  EXPECT_NE(shape.json().value("message", "").find("username: missing"), std::string::npos)
      << shape.body;
}

TEST(SimAuth, EveryPlatformExchangeWantsTheIssuedToken) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  const std::string b = sim->BaseURL();
  struct Case {
    const char* method;
    std::string url;
  };
  // The addresses carry ids that were not issued in this run, such as job set 1 or upload
  // 0123456789abcdef, and the body sent is an empty object. A 401 rather than 404 or 400 thus
  // shows that the token is checked before the address or the body is looked at.
  const std::vector<Case> cases = {
      {"GET", b + "/qtx/v1/adapter/cluster/getClusterBaseInfo?pageNum=1&pageSize=30"},
      {"POST", b + "wuq/v2/storage/presign"},
      {"POST", b + "sim/storage/upload/0123456789abcdef"},
      {"GET", b + "sim/storage/download/0123456789abcdef"},
      {"GET", b + "/wuq/v2/jobs/logs?jobSetID=1&localJobID=1"},
      {"POST", b + "/apis/wuq/v2/app/submit"},
      {"POST", b + "/wuq/v2/jobs/submit"},
      {"GET", b + "/wuq/v2/jobs/details?jobSetID=1&localJobID=1"},
      {"POST", b + "/wuq/v2/jobs/results"},
  };
  SimClient c(b);
  for (const auto& tc : cases) {
    // No header, an unknown token, an empty token and a lower-case scheme: with 9 addresses that
    // makes 36 requests, sent through Raw, which adds no token of its own.
    for (const std::string& header :
         {std::string(), std::string("Authorization: Bearer not-a-token"),
          std::string("Authorization: Bearer "), std::string("Authorization: bearer x")}) {
      SCOPED_TRACE(tc.url + " with \"" + header + "\"");
      std::vector<std::string> headers;
      if (!header.empty()) headers.push_back(header);
      HttpResult r = c.Raw(tc.method, tc.url, "{}", headers);
      EXPECT_EQ(r.status, 401) << r.body;
      Json j = r.json();
      ASSERT_TRUE(j.is_object()) << r.body;
      EXPECT_TRUE(j.contains("code"));
      // The exchanges differ in whether the text is called msg or message, so either will do.
      EXPECT_TRUE(j.contains("message") || j.contains("msg"));
    }
  }
}

// The token lives 0.5 s, so the first Get has to follow the login directly, and the expiry is
// polled for since it runs on the clock. A new login then has to give a different token that works
// again.
TEST(SimAuth, TokensExpireAfterTheScenariosLifetime) {
  auto sim = StartSim({.scenario = "token_ttl_seconds: 0.5\n"});
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  const std::string first = c.token();
  const std::string path = "/qtx/v1/adapter/cluster/getClusterBaseInfo?pageNum=1&pageSize=30";
  EXPECT_EQ(c.Get(path).status, 200);
  EXPECT_TRUE(orvalo::testing::PollUntil([&] { return c.Get(path).status == 401; }));
  ASSERT_EQ(c.Login(sim->user(), sim->password()).status, 200);
  EXPECT_NE(c.token(), first);
  EXPECT_EQ(c.Get(path).status, 200);
}

// The first query establishes the order. With pageSize 1, page 2 is the second cluster, so its id
// must equal List[1] of the long page; this holds because pages are counted from 1. Leaving out
// pageNum is a malformed request, and this exchange puts its text under msg.
TEST(SimClusters, ListsTheClustersPageByPage) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  HttpResult r = c.Get("/qtx/v1/adapter/cluster/getClusterBaseInfo?pageNum=1&pageSize=30");
  ASSERT_EQ(r.status, 200);
  auto reply = Decoded<ClusterInfoResponse>(r.json());
  EXPECT_EQ(reply.Code, 200);
  ASSERT_GE(reply.Data.List.size(), 2u);
  EXPECT_EQ(reply.Data.List[0].Name, "default");
  EXPECT_EQ(reply.Data.List[0].ID, kCluster);

  auto second = Decoded<ClusterInfoResponse>(
      c.Get("/qtx/v1/adapter/cluster/getClusterBaseInfo?pageNum=2&pageSize=1").json());
  ASSERT_EQ(second.Data.List.size(), 1u);
  EXPECT_EQ(second.Data.List[0].ID, reply.Data.List[1].ID);

  HttpResult bad = c.Get("/qtx/v1/adapter/cluster/getClusterBaseInfo?pageSize=30");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json().value("code", 0), 400);
  EXPECT_FALSE(bad.json().value("msg", "").empty());
}

// ---------------------------------------------------------------- storage

TEST(SimStorage, UploadKeepsTheBytesAndDescribesEveryObject) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  // The length is given because the data begins and ends with a zero byte: three escaped bytes, a
  // space, six letters and the last zero make 11. Without it the string would be cut at the first
  // zero and be empty.
  const std::string binary("\x00\x01\xff binary\x00", 11);
  // files holds the names as sent and paths the same names decoded, index for index: %2F becomes a
  // slash and so a sub directory, and the escaped bytes of the third name become UTF-8 text.
  const std::vector<FormFile> files = {{"train.py", "print('hi')\n"},
                                       {"sub%20dir%2Fa.txt", "in a sub directory\n"},
                                       {"%E6%95%B0%E6%8D%AE.bin", binary},
                                       {"empty.txt", ""}};
  const std::vector<std::string> paths = {"train.py", "sub dir/a.txt", "数据.bin", "empty.txt"};
  Json raw = c.UploadPackage(kDatasetBucket, "dataset-up", files, "dataset");
  auto reply = Decoded<PackageCreateResponse>(raw);
  ASSERT_EQ(reply.Code, "OK") << raw.dump();
  EXPECT_EQ(reply.Data.Package_.Name, "dataset-up");
  EXPECT_EQ(reply.Data.Package_.BucketID, kDatasetBucket);
  EXPECT_TRUE(IsRFC3339(reply.Data.Package_.CreateTime.text));
  ASSERT_EQ(reply.Data.Objects.size(), files.size());
  EXPECT_EQ(reply.Data.CopyToFullPaths.size(), 1u);
  std::set<int64_t> ids;
  const fs::path dir =
      sim->state_dir() / "packages" / std::to_string(reply.Data.Package_.PackageID) / "files";
  // The loop reads the simulator's state directory, so it sees what was stored and not just what
  // the reply claims. The raw JSON is looked at beside the record, because the decoded size no
  // longer shows how it was written.
  for (size_t i = 0; i < files.size(); i++) {
    const Json& o = raw["data"]["objects"][i];
    const auto& obj = reply.Data.Objects[i];
    SCOPED_TRACE(paths[i]);
    EXPECT_TRUE(o["size"].is_string()) << o.dump();  // the size travels as a JSON string
    EXPECT_EQ(obj.Path, paths[i]);
    EXPECT_EQ(obj.Size, static_cast<int64_t>(files[i].content.size()));
    EXPECT_EQ(obj.PackageID, reply.Data.Package_.PackageID);
    EXPECT_TRUE(IsRFC3339(obj.CreateTime.text) && IsRFC3339(obj.UpdateTime.text));
    // insert reports false for an id already in the set, so this fails on a duplicate.
    EXPECT_TRUE(ids.insert(obj.ObjectID).second);
    EXPECT_EQ(ReadFileText(dir / paths[i]), files[i].content);
    std::string sum;
    // sha256sum prints 64 hex digits, then the file name, so the first 64 characters are the
    // digest to compare with fileHash. An outside tool is used, so the hash is not checked by the
    // code that made it.
    ASSERT_EQ(RunCommand("sha256sum '" + (dir / paths[i]).string() + "'", &sum), 0);
    EXPECT_EQ(sum.substr(0, 64), obj.FileHash);
  }
}

TEST(SimStorage, UploadRefusesNamesThatLeaveThePackage) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  // Decoded, these are a climb out of the package, an absolute path, a climb after a normal part,
  // an empty part, a bare "..", a part that is a single dot, and an invalid escape. a/../../escape
  // shows why the whole path has to be examined, not just its start.
  for (const char* name : {"..%2Fescape.txt", "%2Fetc%2Fescape", "a%2F..%2F..%2Fescape", "a%2F%2Fb",
                           "%2E%2E", "a%2F.%2Fb", "bad%zz"}) {
    SCOPED_TRACE(name);
    Json req = {{"userID", 1001},
                {"info",
                 {{"type", "createUpload"},
                  {"params",
                   {{"bucketID", kCodeBucket},
                    {"name", std::string("code-") + std::to_string(std::hash<std::string>{}(name))},
                    {"packageID", 0},
                    {"zip", false},
                    {"copyTo", nullptr},
                    {"copyToPath", nullptr}}}}}};
    HttpResult p = c.Post("wuq/v2/storage/presign", req);
    ASSERT_EQ(p.json().value("code", ""), "OK") << p.body;
    // ok.txt is an acceptable file sent ahead of the bad one. The whole upload has to be refused,
    // so the loop at the end of the test expects an empty packages directory.
    HttpResult u = c.Upload(p.json()["data"]["presignUrl"].get<std::string>(),
                            {{"ok.txt", "fine"}, {name, "escape"}});
    EXPECT_EQ(u.status, 400) << u.body;
    EXPECT_EQ(u.json().value("code", ""), "BadRequest") << u.body;
  }
  EXPECT_FALSE(fs::exists(sim->state_dir() / "escape.txt"));
  EXPECT_FALSE(fs::exists(sim->state_dir() / "packages" / "escape.txt"));
  EXPECT_FALSE(fs::exists("/etc/escape"));
  for (const auto& e : fs::directory_iterator(sim->state_dir() / "packages")) {
    ADD_FAILURE() << "left behind: " << e.path();
  }
}

TEST(SimStorage, PresignChecksWhatItIsAskedFor) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  // Each case starts from a fresh valid request that change then edits, so the answer can be put
  // down to that edit.
  auto presign = [&](const std::function<void(Json&)>& change) {
    Json req = {{"userID", 1001},
                {"info",
                 {{"type", "createUpload"},
                  {"params",
                   {{"bucketID", kDatasetBucket},
                    {"name", "dataset-p"},
                    {"packageID", 0},
                    {"zip", false},
                    {"copyTo", {23}},
                    {"copyToPath", {"dataset/dataset-p"}}}}}}};
    change(req);
    return c.Post("wuq/v2/storage/presign", req);
  };
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    int status;
    const char* code;
    const char* says;
  };
  // The status tells two kinds of refusal apart: 200 with a code for a well-formed request that
  // asks for something the platform does not have or allow, 400 with BadRequest for a request of
  // the wrong shape. In the second kind the message points at the member, as in "info.params.zip:
  // missing". The first case has an empty text, which find reports at position 0, so it passes on
  // any message.
  const std::vector<Case> cases = {
      {"as asked", [](Json&) {}, 200, "OK", ""},
      {"foreign bucket", [](Json& r) { r["info"]["params"]["bucketID"] = 999; }, 200,
       "BucketNotFound", "bucket 999"},
      {"other user", [](Json& r) { r["userID"] = 7; }, 200, "PermissionDenied", "userID 7"},
      {"unknown storage", [](Json& r) { r["info"]["params"]["copyTo"] = {99}; }, 200,
       "StorageNotFound", "99"},
      {"unknown type", [](Json& r) { r["info"]["type"] = "upload"; }, 200, "InvalidArgument",
       "upload"},
      {"download of nothing",
       [](Json& r) {
         r["info"]["type"] = "batchDownload";
         r["info"]["params"]["packageID"] = 4242;
         r["info"]["params"]["zip"] = true;
       },
       200, "PackageNotFound", "4242"},
      {"member left out", [](Json& r) { r["info"]["params"].erase("zip"); }, 400, "BadRequest",
       "info.params.zip: missing"},
      {"wrong type", [](Json& r) { r["info"]["params"]["bucketID"] = "102"; }, 400, "BadRequest",
       "info.params.bucketID: expected an integer"},
      {"wrong letter case",
       [](Json& r) {
         r["info"]["params"]["BucketID"] = r["info"]["params"]["bucketID"];
         r["info"]["params"].erase("bucketID");
       },
       400, "BadRequest", "must be written \"bucketID\""},
      {"unknown member", [](Json& r) { r["info"]["extra"] = 1; }, 400, "BadRequest",
       "info.extra: unknown key"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpResult r = presign(tc.change);
    EXPECT_EQ(r.status, tc.status) << r.body;
    Json j = r.json();
    EXPECT_EQ(j.value("code", ""), tc.code) << r.body;
    EXPECT_NE(j.value("message", "").find(tc.says), std::string::npos) << r.body;
  }
}

TEST(SimStorage, ASecondPackageOfOneNameIsRefusedAsTaken) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  // Two addresses for one name, presigned before either upload: the name is still free.
  std::vector<std::string> urls;
  for (int i = 0; i < 2; i++) {
    HttpResult p = c.Post("wuq/v2/storage/presign", PresignUpload(kCodeBucket, "code-twice"));
    ASSERT_EQ(p.json().value("code", ""), "OK") << p.body;
    urls.push_back(p.json()["data"]["presignUrl"].get<std::string>());
  }
  HttpResult first = c.Upload(urls[0], {{"a.txt", "first"}});
  EXPECT_EQ(first.json().value("code", ""), "OK") << first.body;

  const std::string taken = "bucket 101 already holds a package named code-twice";
  // Presigning does not reserve the name, so the upload itself has to find it taken, though its
  // address was properly issued. A new presign for the name is refused with the same text, and one
  // package remains in the state directory.
  HttpResult second = c.Upload(urls[1], {{"a.txt", "second"}});
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.json().value("code", ""), "PackageExists") << second.body;
  EXPECT_EQ(second.json().value("message", ""), taken) << second.body;
  HttpResult again = c.Post("wuq/v2/storage/presign", PresignUpload(kCodeBucket, "code-twice"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json().value("code", ""), "PackageExists") << again.body;
  EXPECT_EQ(again.json().value("message", ""), taken) << again.body;
  EXPECT_EQ(StateEntries(*sim, "packages"), 1u);
}

// The parameter is a pair of the result format and the command that unpacks it, with the command
// ending where the archive path has to follow.
class SimArchive : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(SimArchive, DownloadedPackagesUnpackWithStandardTools) {
  const auto& [format, unpack] = GetParam();
  // unzip takes the target directory with -d, bsdtar with -C. The lines become unzip -q 'archive'
  // -d 'out' and bsdtar -x -f 'archive' -C 'out'.
  const std::string into = format == "zip" ? "-d" : "-C";
  auto sim = StartSim({.scenario = "result_format: " + format + "\n"});
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  Json up = c.UploadPackage(kModelBucket, "model-arch",
                            {{"w.bin", std::string(100000, 'w')}, {"cfg%2Fm.json", "{}"}}, "model");
  auto pkg = Decoded<PackageCreateResponse>(up);
  std::string url = c.PresignDownload(pkg.Data.Package_.PackageID);
  ASSERT_FALSE(url.empty());
  ScratchDir tmp;
  const std::string archive = tmp.Join("download");
  HttpResult r = c.Download(url, archive);
  ASSERT_EQ(r.curl, CURLE_OK) << r.curl_error;
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"model-arch." + format + "\"");
  // bsdtar changes into the -C directory and does not make it, so it has to exist first.
  fs::create_directories(tmp.Join("out"));
  std::string log;
  ASSERT_EQ(
      RunCommand(unpack + " '" + archive + "' " + into + " '" + tmp.Join("out") + "' 2>&1", &log),
      0)
      << log;
  EXPECT_EQ(ReadFileText(tmp.Join("out/w.bin")), std::string(100000, 'w'));
  EXPECT_EQ(ReadFileText(tmp.Join("out/cfg/m.json")), "{}");

  // A presigned address serves once.
  EXPECT_EQ(c.Download(url, tmp.Join("again")).status, 404);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SimArchive,
    ::testing::Values(std::make_pair(std::string("zip"), std::string("unzip -q")),
                      std::make_pair(std::string("tar.gz"), std::string("bsdtar -x -f"))));

// ---------------------------------------------------------------- bindings

TEST(SimBinding, BindsPackagesAndRefusesWhatDoesNotFit) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  // BindAll has already bound this package once, so pid and ids are known to work before the cases
  // below spoil them.
  Bound b = BindAll(c);
  const int64_t pid = b.code_package.Data.Package_.PackageID;
  std::vector<int64_t> ids;
  for (const auto& o : b.code_package.Data.Objects) ids.push_back(o.ObjectID);

  struct Case {
    const char* name;
    Json request;
    const char* says;
  };
  Json unknown_cluster = CodeBind(pid, ids, ids[0], "nowhere");
  // A reference that does not fit is answered with HTTP 200 and a bindingID of 0, the reason
  // sitting in the inner JSON text. The request whose imageID is erased, further down, has the
  // wrong shape and gets 400 with the path to the member instead.
  const std::vector<Case> refused = {
      {"start file outside the package", CodeBind(pid, ids, 999999), "bootstrapObjectID"},
      {"object outside the package", CodeBind(pid, {ids[0], 999999}, ids[0]), "object 999999"},
      {"code package bound as a dataset", DatasetBind(pid, ids), "bucket"},
      {"unknown cluster", unknown_cluster, "no cluster nowhere"},
      {"unknown package", CodeBind(777777, {}, 1), "no package 777777"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    HttpResult r = c.Post("/apis/wuq/v2/app/submit", tc.request);
    ASSERT_EQ(r.status, 200) << r.body;
    auto reply = DecodeJson<BindingResponse>(r.body);
    ASSERT_TRUE(reply) << r.body;
    auto inner = DecodeJson<BindingResult>(reply->Message);
    ASSERT_TRUE(inner) << reply->Message;
    EXPECT_EQ(inner->BindingID, 0);
    EXPECT_NE(reply->Message.find(tc.says), std::string::npos) << reply->Message;
  }

  Json missing = CodeBind(pid, ids, ids[0]);
  missing["appSetInfo"]["apps"][0]["info"]["bindingInfo"].erase("imageID");
  HttpResult r = c.Post("/apis/wuq/v2/app/submit", missing);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(
      r.json().value("message", "").find("appSetInfo.apps[0].info.bindingInfo.imageID: missing"),
      std::string::npos)
      << r.body;
}

TEST(SimBinding, RequestsBuiltFromTheProgramsRecordsAreAccepted) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  auto pkg = Decoded<PackageCreateResponse>(
      c.UploadPackage(kCodeBucket, "code-rec", {{"run.sh", "echo run\n"}}));
  // The requests for the code binding and the job set come from the program's own record types
  // through ToJsonText, not from hand-written JSON. Since the simulator refuses unknown, missing
  // or differently cased keys, acceptance shows that the records write the platform's spelling.
  CodeBindRequest req;
  req.UserID = 1001;
  req.AppInstanceID = 2;
  CodeAppInfo app;
  app.Type = "sceneAPI";
  app.Name = "code-rec1";
  app.Description = "代码绑定";
  app.Info.Type = "binding";
  app.Info.LocalPath = "/";
  app.Info.ObjectIDs = {pkg.Data.Objects.at(0).ObjectID};
  // Filled by position, so the values have to follow the order of the record's members: type,
  // name, description, image 7, start file, package, cluster.
  app.Info.BindingInfo = {"code",
                          "code-rec1",
                          "代码绑定",
                          7,
                          pkg.Data.Objects.at(0).ObjectID,
                          pkg.Data.Package_.PackageID,
                          kCluster};
  req.AppSetInfo.Apps.push_back(app);
  HttpResult bound = c.Post("/apis/wuq/v2/app/submit", ToJsonText(req));
  int64_t code = BindingIDOf(bound);
  ASSERT_GT(code, 0) << bound.body;

  auto ds = Decoded<PackageCreateResponse>(
      c.UploadPackage(kDatasetBucket, "dataset-rec", {{"d", "1"}}, "dataset"));
  int64_t dataset =
      BindingIDOf(c.Post("/apis/wuq/v2/app/submit", DatasetBind(ds.Data.Package_.PackageID,
                                                                {ds.Data.Objects.at(0).ObjectID})));
  ASSERT_GT(dataset, 0);

  SubtaskRequest job;
  job.UserID = 1001;
  Job main;
  main.LocalJobID = "1";
  main.Name = "remote-taskRECORDS1";
  main.Description = "材料平台远程任务";
  main.Type = "AI";
  JobFiles files;
  // Bindings of 0 leave the model and the sub model out, which a training job may do, while 0 for
  // the dataset is refused in a later test.
  files.Dataset = {"Binding", dataset};
  files.Model = {"Binding", 0};
  files.Image = {"Image", 7};
  files.SubModel = {"Binding", 0};
  main.Files = files;
  JobResources res;
  res.ScheduleStrategy = "dataLocality";
  Cluster cl;
  cl.ClusterID = kCluster;
  cl.Code = {"Binding", code};
  res.Clusters.push_back(cl);
  main.JobResources_ = res;
  Job ret;
  ret.LocalJobID = "4";
  ret.Type = "DataReturn";
  TargetJob target;
  // Has to equal the LocalJobID of the main job, as that is how the data-return job names its
  // source.
  target.TargetJobID = "1";
  target.InputParams_ = {"Name", "ClusterID", "Output"};
  ret.TargetJob_.push_back(target);
  job.JobSetInfo_.Jobs = {main, ret};
  HttpResult submitted = c.Post("/wuq/v2/jobs/submit", ToJsonText(job));
  auto reply = Decoded<SubmitTaskResponse>(submitted.json());
  EXPECT_EQ(reply.Code, "OK") << submitted.body;
  EXPECT_FALSE(reply.Data.JobSetID.empty());
}

// ---------------------------------------------------------------- job sets

TEST(SimJobs, TrainingJobSetRunsThroughItsStatusesToADownloadableResult) {
  // Walks one job set through Pending, Running and Completed with two advances, checking status,
  // log and result on the way, then downloads the result and reads what is in it. The stepped
  // scenario keeps each status until the test moves on, so no check races the clock before
  // completion.
  auto sim = StartSim({.scenario = kSteppedScenario});
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  Bound b = BindAll(c);
  HttpResult sub = c.Post("/wuq/v2/jobs/submit", TrainingJobSet(b.code, b.dataset, b.model));
  auto submitted = Decoded<SubmitTaskResponse>(sub.json());
  ASSERT_EQ(submitted.Code, "OK") << sub.body;
  const std::string id = submitted.Data.JobSetID;
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(sim->JobSets(), std::vector<std::string>{id});
  const std::string q = "?jobSetID=" + id + "&localJobID=1";

  auto result = [&] {
    return c.Post("/wuq/v2/jobs/results", Json{{"jobSetID", id}, {"localJobID", "1"}});
  };
  auto status = [&] {
    auto d = Decoded<TaskDetailResponse>(c.Get("/wuq/v2/jobs/details" + q).json());
    EXPECT_EQ(d.Code, "OK");
    // An empty list gives an empty string, which then fails the comparison instead of reading past
    // the end.
    return d.Data.SubTaskInfos.empty() ? std::string() : d.Data.SubTaskInfos[0].Status;
  };
  auto log = [&] { return Decoded<TaskLogResponse>(c.Get("/wuq/v2/jobs/logs" + q).json()); };
  // Called while Pending and Running but not right after completion, because the result delay runs
  // on the clock and could be over already.
  auto expectNoResult = [&] {
    HttpResult none = result();
    EXPECT_NE(none.json().value("code", ""), "OK") << none.body;
    EXPECT_EQ(none.json().value("message", ""), "query qtx job: record not found");
  };

  EXPECT_EQ(status(), "Pending");
  expectNoResult();

  auto advanced = sim->Advance(id);
  ASSERT_TRUE(advanced) << advanced.error().text();
  EXPECT_EQ(*advanced, "Running");
  EXPECT_EQ(status(), "Running");
  // Kept for the comparison after completion, where compare over its own length must give 0: the
  // running log has to be a prefix of the final one.
  const std::string log_while_running = log().Data;
  EXPECT_NE(log_while_running.find("status Running"), std::string::npos) << log_while_running;
  EXPECT_EQ(log_while_running.find("status Completed"), std::string::npos) << log_while_running;
  expectNoResult();

  advanced = sim->Advance(id);
  ASSERT_TRUE(advanced) << advanced.error().text();
  EXPECT_EQ(*advanced, "Completed");
  EXPECT_EQ(status(), "Completed");

  auto done_log = log();
  EXPECT_EQ(done_log.Code, "OK");
  EXPECT_GT(done_log.Data.size(), log_while_running.size());
  EXPECT_EQ(done_log.Data.compare(0, log_while_running.size(), log_while_running), 0)
      << "the log grows by appending";
  EXPECT_NE(done_log.Data.find("status Completed"), std::string::npos) << done_log.Data;

  HttpResult done;
  // done is assigned inside the poll, so once it succeeds the last reply, the one with OK, is
  // there to decode.
  ASSERT_TRUE(orvalo::testing::PollUntil([&] {
    done = result();
    return done.json().value("code", "") == "OK";
  }));
  auto detail = Decoded<TaskResultDetailResponse>(done.json());
  ASSERT_FALSE(detail.Data.QtxJobData_.ResultFiles.empty()) << done.body;
  ASSERT_FALSE(detail.Data.QtxJobData_.ResultFiles[0].Objects.empty()) << done.body;
  EXPECT_NE(detail.Data.QtxJobData_.Status, "failed");
  // The result is stored as a package of its own; its id leads through presign and download like
  // that of an uploaded package.
  const int64_t package = detail.Data.QtxJobData_.ResultFiles[0].Objects[0].PackageID;

  ScratchDir tmp;
  HttpResult dl = c.Download(c.PresignDownload(package), tmp.Join("result.zip"));
  ASSERT_EQ(dl.status, 200);
  EXPECT_NE(dl.headers["content-disposition"].find(".zip"), std::string::npos);
  std::string out;
  ASSERT_EQ(
      RunCommand("unzip -q '" + tmp.Join("result.zip") + "' -d '" + tmp.Join("x") + "' 2>&1", &out),
      0)
      << out;
  // The summary shows whether the ids were resolved: train.py comes from the start object,
  // lib/util.py from the decoded file name, epochs and lr from the runtime values and A100 from
  // the resources in MainJob. The file hash ties it to the uploaded bytes.
  const std::string summary = ReadFileText(tmp.Join("x/result/summary.txt"));
  for (const char* want : {"start command: train.py", "epochs=3", "lr=0.01", "lib/util.py",
                           "train.py", "image: 7", "name=A100"}) {
    EXPECT_NE(summary.find(want), std::string::npos) << want << " in\n" << summary;
  }
  EXPECT_NE(summary.find(b.code_package.Data.Objects[0].FileHash), std::string::npos);
  EXPECT_NE(ReadFileText(tmp.Join("x/result/train.log")).find("status Completed"),
            std::string::npos);
  EXPECT_EQ(sim->Stop(), 0) << sim->Errors();
}

TEST(SimJobs, SubmissionsThatDoNotFitAreRefused) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  Bound b = BindAll(c);
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    int status;
    const char* says;
  };
  // As with presign, a reference that does not fit gets 200 with a failing code, and a wrong shape
  // gets 400 with a text that points at the member. The case that needs an id from BindAll
  // captures b; the others work on the request alone. Erasing job 1 removes the data-return job,
  // since the main job is at index 0.
  const std::vector<Case> cases = {
      {"unknown code binding",
       [](Json& j) {
         j["jobSetInfo"]["jobs"][0]["jobResources"]["clusters"][0]["code"]["bindingID"] = 9999;
       },
       200, "no binding 9999"},
      {"dataset binding used as model",
       [&](Json& j) { j["jobSetInfo"]["jobs"][0]["files"]["model"]["bindingID"] = b.dataset; }, 200,
       "not a model binding"},
      {"training without dataset",
       [](Json& j) { j["jobSetInfo"]["jobs"][0]["files"]["dataset"]["bindingID"] = 0; }, 200,
       "dataset binding is required"},
      {"no data-return job", [](Json& j) { j["jobSetInfo"]["jobs"].erase(1); }, 200, "data-return"},
      {"unknown cluster",
       [](Json& j) {
         j["jobSetInfo"]["jobs"][0]["jobResources"]["clusters"][0]["clusterID"] = "x";
       },
       200, "no cluster x"},
      {"id as text", [](Json& j) { j["jobSetInfo"]["jobs"][0]["files"]["image"]["imageID"] = "7"; },
       400, "jobSetInfo.jobs[0].files.image.imageID: expected an integer"},
      {"key in other letter case",
       [](Json& j) {
         j["JobSetInfo"] = j["jobSetInfo"];
         j.erase("jobSetInfo");
       },
       400, "must be written \"jobSetInfo\""},
      {"member the platform does not know",
       [](Json& j) { j["jobSetInfo"]["jobs"][1]["onlycreate"] = true; }, 400,
       "must be written \"onlyCreate\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Json req = TrainingJobSet(b.code, b.dataset, b.model);
    tc.change(req);
    HttpResult r = c.Post("/wuq/v2/jobs/submit", req);
    EXPECT_EQ(r.status, tc.status) << r.body;
    // The default OK makes a reply without a code fail here.
    EXPECT_NE(r.json().value("code", "OK"), "OK");
    EXPECT_NE(r.json().value("message", "").find(tc.says), std::string::npos) << r.body;
  }
}

TEST(SimJobs, InferenceInstanceDeploysRunsAndStops) {
  auto sim = StartSim({.scenario = kSteppedScenario});
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  Bound b = BindAll(c);
  // No dataset and no data-return job are needed for inference, in contrast to training. The
  // stepped scenario gives it two statuses, Deploying and Running, so one advance is enough and
  // the instance then stays up until it is stopped.
  Json req = {
      {"userID", 1001},
      {"jobSetInfo", {{"jobs", Json::array({MainJob("QTX_Inference", b.code, 0, b.model)})}}}};
  HttpResult sub = c.Post("/wuq/v2/jobs/submit", req);
  auto submitted = Decoded<SubmitTaskResponse>(sub.json());
  ASSERT_EQ(submitted.Code, "OK") << sub.body;
  const std::string id = submitted.Data.JobSetID;
  const std::string q = "/wuq/v2/jobs/details?jobSetID=" + id + "&localJobID=1";

  auto first = Decoded<InferenceTaskDetailResponse>(c.Get(q).json());
  EXPECT_EQ(first.Code, "OK");
  EXPECT_EQ(first.Data.Instance.Status, "Deploying");
  // The inference address answers before the instance is up, but with 503; once details report
  // Running they also give this address and it answers 200. It is called through Raw without a
  // token, unlike the platform exchanges.
  EXPECT_EQ(c.Raw("GET", sim->BaseURL() + "sim/infer/" + id, "", {}).status, 503);
  auto advanced = sim->Advance(id);
  ASSERT_TRUE(advanced) << advanced.error().text();
  EXPECT_EQ(*advanced, "Running");
  auto running = Decoded<InferenceTaskDetailResponse>(c.Get(q).json());
  EXPECT_EQ(running.Data.Instance.Status, "Running");
  EXPECT_EQ(running.Data.Instance.InferUrl, sim->BaseURL() + "sim/infer/" + id);
  EXPECT_EQ(c.Raw("GET", running.Data.Instance.InferUrl, "", {}).status, 200);

  // Stopping goes through the same submit exchange: a job of type StopInference that names the job
  // set to stop. The reply carries that same id, not a new one, and details then show Stopped with
  // an empty address.
  Json stop = {
      {"userID", 1001},
      {"jobSetInfo",
       {{"jobs",
         Json::array({{{"localJobID", "1"}, {"type", "StopInference"}, {"jobSetID", id}}})}}}};
  HttpResult stopped = c.Post("/wuq/v2/jobs/submit", stop);
  auto reply = Decoded<StopInferenceSubmitResponse>(stopped.json());
  EXPECT_EQ(reply.Code, "OK") << stopped.body;
  EXPECT_EQ(reply.Data.JobSetID, id);
  auto after = Decoded<InferenceTaskDetailResponse>(c.Get(q).json());
  EXPECT_EQ(after.Data.Instance.Status, "Stopped");
  EXPECT_EQ(after.Data.Instance.InferUrl, "");
  // A stopped job set moves on no more.
  auto refused = sim->Advance(id);
  ASSERT_FALSE(refused);
  // 409 tells a known job set that cannot move on from an unknown one, which gets 404 in the
  // control test.
  EXPECT_NE(refused.error().text().find("HTTP 409 {\"error\":\"job set " + id + " was stopped\"}"),
            std::string::npos)
      << refused.error().text();
  // The simulator writes its line once the reply is out: wait for it.
  const std::string stopLine = "POST /wuq/v2/jobs/submit 200  (stopped job set " + id + ")";
  EXPECT_TRUE(orvalo::testing::PollUntil([&] {
    return sim->Output().find(stopLine) != std::string::npos;
  })) << sim->Output();
  EXPECT_EQ(sim->Stop(), 0) << sim->Errors();
}

// ---------------------------------------------------------------- control calls

TEST(SimControl, AdvanceEndsTheCurrentStatusWhetherHeldOrTimed) {
  // Pending lasts 100000 seconds, nearly 28 hours, so within the test it ends just by an advance;
  // Running has no time limit at all. Both kinds of status thus go through the same call.
  auto sim = StartSim({.scenario = R"(
statuses:
  - {status: Pending, seconds: 100000}
  - {status: Running, until: advanced}
  - {status: Completed}
result_delay_seconds: 0
)"});
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  Bound b = BindAll(c);
  HttpResult sub = c.Post("/wuq/v2/jobs/submit", TrainingJobSet(b.code, b.dataset, b.model));
  auto submitted = Decoded<SubmitTaskResponse>(sub.json());
  ASSERT_EQ(submitted.Code, "OK") << sub.body;
  const std::string id = submitted.Data.JobSetID;
  const std::string q = "?jobSetID=" + id + "&localJobID=1";
  auto status = [&] {
    auto d = Decoded<TaskDetailResponse>(c.Get("/wuq/v2/jobs/details" + q).json());
    return d.Data.SubTaskInfos.empty() ? std::string() : d.Data.SubTaskInfos[0].Status;
  };
  EXPECT_EQ(status(), "Pending");

  // A timed status ends early...
  auto advanced = sim->Advance(id);
  ASSERT_TRUE(advanced) << advanced.error().text();
  EXPECT_EQ(*advanced, "Running");
  EXPECT_EQ(status(), "Running");
  // ...and a held one ends only so.
  advanced = sim->Advance(id);
  ASSERT_TRUE(advanced) << advanced.error().text();
  EXPECT_EQ(*advanced, "Completed");
  EXPECT_EQ(status(), "Completed");
  // The result follows as after any completion.
  EXPECT_TRUE(orvalo::testing::PollUntil([&] {
    return c.Post("/wuq/v2/jobs/results", Json{{"jobSetID", id}, {"localJobID", "1"}})
               .json()
               .value("code", "") == "OK";
  }));

  // The last status lasts for ever, and an unknown job set is named as such.
  auto last = sim->Advance(id);
  ASSERT_FALSE(last);
  EXPECT_NE(last.error().text().find("HTTP 409 {\"error\":\"job set " + id +
                                     " is in its last status Completed\"}"),
            std::string::npos)
      << last.error().text();
  auto unknown = sim->Advance("9999");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find(R"(HTTP 404 {"error":"no job set \"9999\""})"),
            std::string::npos)
      << unknown.error().text();

  // The control calls are the simulator's own, answered without a token; they are POST only.
  const std::string advance = sim->BaseURL() + "sim/control/jobsets/" + id + "/advance";
  EXPECT_EQ(c.Raw("GET", advance, "", {}).status, 405);
  EXPECT_EQ(c.Raw("POST", sim->BaseURL() + "sim/control/elsewhere", "", {}).status, 404);
  // Both advances and the refused one leave a line that names the change or the reason; "Pending
  // -> Running" shows that the timed status was left early.
  for (const std::string& line :
       {"POST /sim/control/jobsets/" + id + "/advance 200  (job set " + id +
            ": Pending -> Running)",
        "POST /sim/control/jobsets/" + id + "/advance 200  (job set " + id +
            ": Running -> Completed)",
        std::string("POST /sim/control/jobsets/9999/advance 404  (no job set \"9999\")")}) {
    EXPECT_TRUE(sim->WaitForOutput(line)) << line << "\n" << sim->Output();
  }
}

// ---------------------------------------------------------------- faults

TEST(SimFaults, EachScriptedFaultHitsTheFirstCallsOnly) {
  struct Case {
    const char* kind;
    // Pasted into the YAML after the count, so it starts with a comma or is empty. For bad_code
    // the entry becomes {exchange: clusters, kind: bad_code, count: 2, code: 503, message: busy}.
    const char* extra;
    std::function<void(const HttpResult&)> faulty;
  };
  // Three of the kinds are full HTTP replies that differ in status or body; cut ends before the
  // body is complete, so it shows as a curl error and not as a status.
  const std::vector<Case> cases = {
      {"http_500", "",
       [](const HttpResult& r) {
         EXPECT_EQ(r.status, 500);
         EXPECT_EQ(r.json().value("code", 0), 500) << r.body;
       }},
      {"bad_code", ", code: 503, message: busy",
       [](const HttpResult& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.json().value("code", 0), 503) << r.body;
         EXPECT_EQ(r.json().value("msg", ""), "busy") << r.body;
       }},
      {"malformed", "",
       [](const HttpResult& r) {
         EXPECT_EQ(r.status, 200);
         EXPECT_TRUE(Json::parse(r.body, nullptr, false).is_discarded()) << r.body;
       }},
      {"cut", "",
       [](const HttpResult& r) { EXPECT_EQ(r.curl, CURLE_PARTIAL_FILE) << r.curl_error; }},
  };
  const std::string path = "/qtx/v1/adapter/cluster/getClusterBaseInfo?pageNum=1&pageSize=30";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    auto sim = StartSim({.scenario = std::string("faults: [{exchange: clusters, kind: ") + tc.kind +
                                     ", count: 2" + tc.extra + "}]\n"});
    ASSERT_TRUE(sim);
    SimClient c = LoggedIn(*sim);
    // The fault counts calls to the clusters exchange, and login is another one, so with count 2
    // these two calls are hit and the third is answered normally. The log numbers them, and the
    // second hit reads 2/2.
    tc.faulty(c.Get(path));
    tc.faulty(c.Get(path));
    HttpResult fine = c.Get(path);
    EXPECT_EQ(fine.curl, CURLE_OK);
    EXPECT_EQ(fine.status, 200);
    EXPECT_EQ(fine.json().value("code", 0), 200) << fine.body;
    const std::string faultLine = std::string("(fault ") + tc.kind + " 2/2";
    EXPECT_TRUE(orvalo::testing::PollUntil([&] {
      return sim->Output().find(faultLine) != std::string::npos;
    })) << sim->Output();
  }
}

TEST(SimFaults, SlowRepliesOutlastTheCallersTimeOutButStillTakeEffect) {
  auto sim = StartSim({.scenario = "faults: [{exchange: submit, kind: slow, seconds: 1.5}]\n"});
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  Bound b = BindAll(c);
  // The body is dumped by hand because the Json overload of Post takes no timeout. The client
  // gives up after 500 ms, while the reply is held back for 1.5 s. BindAll is not slowed: its
  // address also ends in submit, but that exchange is called bind.
  HttpResult r =
      c.Post("/wuq/v2/jobs/submit", TrainingJobSet(b.code, b.dataset, b.model).dump(), 500);
  EXPECT_EQ(r.curl, CURLE_OPERATION_TIMEDOUT);
  // The platform accepted it all the same: its job set shows up once the reply is written.
  ASSERT_TRUE(orvalo::testing::PollUntil([&] {
    return sim->Output().find("(fault slow 1/1; training job set") != std::string::npos;
  }));
  // The fault applied to one call, so this one is answered in time. It carries the same job name
  // as the first and is still expected to succeed.
  HttpResult second = c.Post("/wuq/v2/jobs/submit", TrainingJobSet(b.code, b.dataset, b.model));
  EXPECT_EQ(second.json().value("code", ""), "OK") << second.body;
  EXPECT_EQ(sim->Stop(), 0) << sim->Errors();
}

TEST(SimFaults, HeldRequestsWaitUntilTheyAreReleased) {
  auto sim = StartSim({.scenario = "faults: [{exchange: clusters, kind: hold, count: 3}]\n"});
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  const std::string path = "/qtx/v1/adapter/cluster/getClusterBaseInfo?pageNum=1&pageSize=30";

  // Runs on its own thread, because the call does not return until the request is released. The
  // 120 s limit is there so that curl does not give up first.
  auto first = std::async(std::launch::async, [&] { return c.Get(path, 120000); });
  ASSERT_TRUE(sim->WaitHeld("clusters", 1)) << sim->Output();
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto released = sim->Release("clusters");
  ASSERT_TRUE(released) << released.error().text();
  // Release gives the number of requests it freed at that moment: 1 here, and 0 for the later one
  // that comes before its request.
  EXPECT_EQ(*released, 1);
  HttpResult answered = first.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.json().value("code", 0), 200) << answered.body;

  // A release given before its request lets the request through at once.
  released = sim->Release("clusters", 1);
  ASSERT_TRUE(released) << released.error().text();
  EXPECT_EQ(*released, 0);
  EXPECT_EQ(c.Get(path, 120000).status, 200);
  EXPECT_TRUE(
      sim->WaitForOutput("hold fault: the clusters request goes through, released in advance"))
      << sim->Output();
  // Still 1 after two requests: the second did not wait, so it is not counted, while the first
  // stays counted after its release. That is why the next wait asks for 2 and not 1.
  EXPECT_EQ(sim->Held("clusters"), 1u);

  auto unknown = sim->Release("nowhere");
  ASSERT_FALSE(unknown);
  EXPECT_NE(
      unknown.error().text().find(R"(HTTP 400 {"error":"exchange: \"nowhere\" is no exchange"})"),
      std::string::npos)
      << unknown.error().text();

  // A request still held when the simulator stops is answered at once.
  auto last = std::async(std::launch::async, [&] { return c.Get(path, 120000); });
  ASSERT_TRUE(sim->WaitHeld("clusters", 2)) << sim->Output();
  // Stop is called with the request open. The request is answered with 503 rather than cut off, so
  // get returns and the thread ends.
  EXPECT_EQ(sim->Stop(), 0) << sim->Errors();
  EXPECT_EQ(last.get().status, 503);
  const std::string out = sim->Output();
  // The lines show the three requests against the count of 3. The one released in advance still
  // uses up a call of the fault, hence 2/3.
  for (const char* line : {"GET /qtx/v1/adapter/cluster/getClusterBaseInfo 200  (fault hold 1/3)",
                           "POST /sim/control/release 200  (released 1 held requests of clusters, "
                           "0 in advance)",
                           "GET /qtx/v1/adapter/cluster/getClusterBaseInfo 200  (fault hold 2/3)",
                           "GET /qtx/v1/adapter/cluster/getClusterBaseInfo 503  (fault hold 3/3; "
                           "the simulator is stopping)"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

TEST(SimFaults, NameTakenRefusesTheFirstCallAndCreatesNothing) {
  // Each case prepares what its exchange needs and gives the call that creates `name`.
  using Call = std::function<HttpResult(const std::string& name)>;
  // prepare runs first and returns the call under test. It is separate so that whatever it uploads
  // or binds is in place before the state directory is counted, and the count can then be compared
  // around the refused call alone.
  struct Case {
    const char* exchange;
    std::function<Call(const SimClient&)> prepare;
    const char* state;  // where a created thing would show up
    const char* code;
    std::function<std::string(const std::string& name)> message;
  };
  auto taken_package = [](const std::string& name) {
    return "bucket 101 already holds a package named " + name;
  };
  const std::vector<Case> cases = {
      {"presign",
       [](const SimClient& c) -> Call {
         // The returned calls hold c by reference, which works because c is declared before call
         // in the loop and outlives it.
         return [&c](const std::string& name) {
           return c.Post("wuq/v2/storage/presign", PresignUpload(kCodeBucket, name));
         };
       },
       "packages", "PackageExists", taken_package},
      {"upload",
       [](const SimClient& c) -> Call {
         return [&c](const std::string& name) {
           // The fault is on upload, so the presign in front of it has to succeed under the same
           // name.
           HttpResult p = c.Post("wuq/v2/storage/presign", PresignUpload(kCodeBucket, name));
           EXPECT_EQ(p.json().value("code", ""), "OK") << p.body;
           Json info = {{"userID", 1001}, {"bucketID", kCodeBucket}, {"name", name}};
           return c.Upload(p.json()["data"].value("presignUrl", ""), {{"train.py", "x = 1\n"}},
                           info.dump());
         };
       },
       "packages", "PackageExists", taken_package},
      {"bind",
       [](const SimClient& c) -> Call {
         auto pkg = Decoded<PackageCreateResponse>(
             c.UploadPackage(kCodeBucket, "code-bound", {{"train.py", "x = 1\n"}}));
         const int64_t pid = pkg.Data.Package_.PackageID;
         const int64_t object = pkg.Data.Objects.at(0).ObjectID;
         // The ids are captured by value, because pid and object end with prepare while the call
         // is used later. The name occurs twice in a binding request, and both places are changed
         // together.
         return [&c, pid, object](const std::string& name) {
           Json req = CodeBind(pid, {object}, object);
           req["appSetInfo"]["apps"][0]["name"] = name;
           req["appSetInfo"]["apps"][0]["info"]["bindingInfo"]["name"] = name;
           return c.Post("/apis/wuq/v2/app/submit", req);
         };
       },
       "bindings", "NameExists",
       [](const std::string& name) {
         return Json{{"bindingID", 0}, {"error", "application name " + name + " is already taken"}}
             .dump();
       }},
      {"submit",
       [](const SimClient& c) -> Call {
         // BindAll uses presign, upload and bind, none of which carries the fault in this case, so
         // the submit below is the first call it can hit.
         Bound b = BindAll(c);
         return [&c, b](const std::string& name) {
           Json req = TrainingJobSet(b.code, b.dataset, b.model);
           req["jobSetInfo"]["jobs"][0]["name"] = name;
           return c.Post("/wuq/v2/jobs/submit", req);
         };
       },
       "jobsets", "NameExists",
       [](const std::string& name) { return "job set name " + name + " is already taken"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.exchange);
    auto sim = StartSim(
        {.scenario = std::string("faults: [{exchange: ") + tc.exchange + ", kind: name_taken}]\n"});
    ASSERT_TRUE(sim);
    SimClient c = LoggedIn(*sim);
    Call call = tc.prepare(c);
    const size_t before = StateEntries(*sim, tc.state);

    HttpResult refused = call("code-first");
    EXPECT_EQ(refused.status, 200) << refused.body;
    Json j = refused.json();
    EXPECT_EQ(j.value("code", ""), tc.code) << refused.body;
    const std::string message = j.value("message", "");
    // For bind the message is JSON text, so it is parsed and dumped again; differences in spacing
    // then do not matter. A refused binding also carries the id 0.
    if (std::string(tc.exchange) == "bind") {
      EXPECT_EQ(Json::parse(message, nullptr, false).dump(), tc.message("code-first"))
          << refused.body;
      EXPECT_EQ(BindingIDOf(refused), 0);
    } else {
      EXPECT_EQ(message, tc.message("code-first")) << refused.body;
    }
    EXPECT_EQ(StateEntries(*sim, tc.state), before) << "the refused call created something";

    // The scenario gives no count and the fault hits one call, so this one goes through and shows
    // that the refusal left the exchange usable.
    HttpResult renamed = call("code-second");
    EXPECT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(renamed.json().value("code", ""), "OK") << renamed.body;
    if (std::string(tc.exchange) == "bind") EXPECT_GT(BindingIDOf(renamed), 0) << renamed.body;
    // Presigning alone stores no package, so the count is not expected to grow for it; the other
    // exchanges each add exactly one entry.
    if (std::string(tc.exchange) != "presign") {
      EXPECT_EQ(StateEntries(*sim, tc.state), before + 1);
    }
    EXPECT_TRUE(orvalo::testing::PollUntil([&] {
      return sim->Output().find("(fault name_taken 1/1") != std::string::npos;
    })) << sim->Output();
    EXPECT_EQ(sim->Stop(), 0) << sim->Errors();
  }
}

TEST(SimFaults, FaultsFollowEachOtherInFileOrder) {
  // Two faults on one exchange are used up one after the other: the first logs call gets Busy, the
  // second 500, the third the normal answer. The login fault is listed last yet hits the first
  // call of the test, since the order counts within an exchange.
  auto sim = StartSim({.scenario = R"(
faults:
  - {exchange: logs, kind: bad_code, code: Busy, message: later}
  - {exchange: logs, kind: http_500, count: 1}
  - {exchange: login, kind: malformed}
)"});
  ASSERT_TRUE(sim);
  SimClient c(sim->BaseURL());
  HttpResult bad_login = c.Login(sim->user(), sim->password());
  // json() gives null for a body that is not JSON, and Login then keeps no token, so a second
  // login is needed before the logs calls.
  EXPECT_TRUE(bad_login.json().is_null()) << bad_login.body;
  c = LoggedIn(*sim);
  const std::string path = "/wuq/v2/jobs/logs?jobSetID=none&localJobID=1";
  HttpResult first = c.Get(path);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json().value("code", ""), "Busy");
  EXPECT_EQ(first.json().value("message", ""), "later");
  EXPECT_EQ(c.Get(path).status, 500);
  HttpResult normal = c.Get(path);
  EXPECT_EQ(normal.status, 200);
  // NotFound is the normal answer for job set none, which shows that the faults are over; no job
  // set has to be created for this test.
  EXPECT_EQ(normal.json().value("code", ""), "NotFound") << normal.body;
}

TEST(SimFaults, BrokenDownloadsArriveAsTheClientWouldSeeThem) {
  auto sim = StartSim({.scenario = R"(
faults:
  - {exchange: download, kind: cut}
  - {exchange: download, kind: malformed}
)"});
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  auto pkg = Decoded<PackageCreateResponse>(
      c.UploadPackage(kModelBucket, "model-dl", {{"w.bin", std::string(50000, 'x')}}, "model"));
  ScratchDir tmp;
  // Each download presigns afresh, because an address is good for one use. The faults are on
  // download, so the presign calls themselves succeed.
  HttpResult cut = c.Download(c.PresignDownload(pkg.Data.Package_.PackageID), tmp.Join("a"));
  EXPECT_EQ(cut.curl, CURLE_PARTIAL_FILE) << cut.curl_error;

  HttpResult broken = c.Download(c.PresignDownload(pkg.Data.Package_.PackageID), tmp.Join("b"));
  EXPECT_EQ(broken.status, 200);
  std::string out;
  // A malformed download still answers 200, so the status does not show the damage; testing the
  // archive does, and unzip -t must fail.
  EXPECT_NE(RunCommand("unzip -q -t '" + tmp.Join("b") + "' 2>&1", &out), 0) << out;

  HttpResult fine = c.Download(c.PresignDownload(pkg.Data.Package_.PackageID), tmp.Join("c"));
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(RunCommand("unzip -q -t '" + tmp.Join("c") + "' 2>&1", &out), 0) << out;
}

// ---------------------------------------------------------------- process and output

TEST(SimProcessOutput, OneAccessLinePerExchangeAndNoSecrets) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  SimClient c = LoggedIn(*sim);
  c.Get("/qtx/v1/adapter/cluster/getClusterBaseInfo?pageNum=1&pageSize=30");
  c.Get("/no/such/route");
  ASSERT_EQ(sim->Stop(), 0);
  const std::string out = sim->Output();
  // The leading newline pins each pattern to the start of a line. The token shows as its number,
  // #1, and neither the query nor the doubled slash appears: the client sends //auth/login, as the
  // base address ends with a slash.
  EXPECT_NE(out.find("\nPOST /auth/login 200  (token #1)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nGET /qtx/v1/adapter/cluster/getClusterBaseInfo 200\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\nGET /no/such/route 404"), std::string::npos) << out;
  // Output and error stream are searched together for the real password and token of this run.
  EXPECT_EQ((out + sim->Errors()).find(sim->password()), std::string::npos);
  EXPECT_EQ((out + sim->Errors()).find(c.token()), std::string::npos);
}

TEST(SimProcessOutput, BadScenariosEndTheStartWithStatus2) {
  ScratchDir tmp;
  struct Case {
    const char* text;
    const char* says;
  };
  // The expected text has to name what is wrong, with its position where it sits in a list, as in
  // statuses[0].until. Some of the texts are sound YAML that breaks a rule: the last status cannot
  // be advanced, a status has seconds or until but not both, and a held reply takes no seconds.
  const std::vector<Case> cases = {
      {"statusez: []\n", "statusez: unknown key"},
      {"result_format: rar\n", "result_format"},
      {"faults: [{exchange: clusters, kind: explode}]\n", "explode"},
      {"faults: [{exchange: nowhere, kind: cut}]\n", "nowhere"},
      {"faults: [{exchange: details, kind: name_taken}]\n",
       "details creates nothing named; name_taken applies to presign, upload, bind, submit"},
      {"faults: [{exchange: login, kind: refused}]\n", "login carries no token to refuse"},
      {"statuses: []\n", "statuses: needs at least one status"},
      {"statuses: [{status: Running, seconds: -1}]\n", "seconds"},
      {"statuses: [{status: Running, until: later}, {status: Completed}]\n",
       "statuses[0].until: \"later\" is not \"advanced\""},
      {"statuses: [{status: Running}, {status: Completed, until: advanced}]\n",
       "statuses[1].until: the last status lasts for ever and cannot be advanced"},
      {"statuses: [{status: Running, seconds: 2, until: advanced}, {status: Completed}]\n",
       "statuses[0]: a status lasts either some seconds or until advanced, not both"},
      {"faults: [{exchange: submit, kind: hold, seconds: 3}]\n",
       "faults[0].seconds: a held reply waits for its release, not for seconds"},
      {"statuses: [ {status: \n", "invalid YAML"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    const std::string file = tmp.Write("scenario.yaml", tc.text);
    std::string out;
    // The binary is run through the shell and not StartSim, because it has to end by itself with
    // status 2, which RunCommand waits for. 2>&1 brings the error stream into out, and a free port
    // keeps the start from failing for another reason.
    int rc = RunCommand("'" + orvalo::testing::SimBinaryPath() + "' --port " +
                            std::to_string(orvalo::testing::FreeLoopbackPort()) + " --scenario '" +
                            file + "' 2>&1",
                        &out);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find(tc.says), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace orvalo::simtest
