#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "client/http_client.h"
#include "service/prep_fake_platform.h"
#include "service/prep_test_util.h"
#include "service/preparation/preparation_service.h"

namespace orvalo {
namespace {

using preptest::FakePlatform;
using preptest::MakeSampleRepository;
using preptest::TempDir;
using preptest::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

AuthData Auth() {
  AuthData a;
  a.Token = "tok-1";
  a.WuqUserInfo.Data.UserID = 501;
  a.WuqUserInfo.Data.Buckets_.Code = 11;
  a.WuqUserInfo.Data.Buckets_.Dataset = 12;
  a.WuqUserInfo.Data.Buckets_.Model = 13;
  return a;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class PreparationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSampleRepository(t_ / "origin");
    service_ =
        NewPreparationService(platform_.BaseURL(), std::chrono::hours(4), NewFixedSession(Auth()));
  }

  RunConfig CodeRun(const std::string& command = "train.py") {
    RunConfig c;
    c.CodeConfig_.GitUrl = "file://" + (t_ / "origin");
    c.CodeConfig_.MountPath = t_ / "clone";
    c.Image = 9;
    c.Command = command;
    return c;
  }

  DataResourceConfig Dir(const std::string& rel) {
    DataResourceConfig d;
    d.Path = rel;
    d.MountPath = t_ / rel;
    return d;
  }

  TempDir t_;
  FakePlatform platform_;
  std::shared_ptr<PreparationService> service_;
};

TEST_F(PreparationServiceTest, CodeIsClonedUploadedAndBound) {
  ::testing::internal::CaptureStdout();
  auto id = service_->PrepareCode(Context::Background(), Auth(), CodeRun("  train.py "), "cl-1");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, 5001);

  auto uploads = platform_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& params = uploads[0].presign["info"]["params"];
  EXPECT_EQ(uploads[0].presign["userID"], 501);
  EXPECT_EQ(params["bucketID"], 11);
  EXPECT_THAT(params["name"].get<std::string>(), MatchesRegex("code-[0-9A-Za-z]{8}"));
  EXPECT_TRUE(params["copyTo"].is_null());
  // Every file of the default branch's working tree; nothing from .git; the link stays.
  EXPECT_THAT(uploads[0].paths,
              ElementsAre("README", "link.py", "my data.txt", "src/model.py", "train.py"));
  EXPECT_EQ(uploads[0].contents["train.py"], "print('train')\n");
  EXPECT_EQ(uploads[0].authorization, "Bearer tok-1");

  auto binds = platform_.Bindings();
  ASSERT_EQ(binds.size(), 1u);
  const Json& app = binds[0]["appSetInfo"]["apps"][0];
  const Json& info = app["info"]["bindingInfo"];
  EXPECT_EQ(binds[0]["userID"], 501);
  EXPECT_EQ(binds[0]["appInstanceID"], 2);
  EXPECT_THAT(app["name"].get<std::string>(), MatchesRegex("code-[0-9A-Za-z]{8}"));
  EXPECT_EQ(info["name"], app["name"]);
  EXPECT_EQ(info["imageID"], 9);
  EXPECT_EQ(info["packageID"], 1001);
  EXPECT_EQ(info["bootstrapObjectID"], 105);  // train.py is the fifth object
  EXPECT_EQ(info["clusterID"], "cl-1");
  EXPECT_EQ(app["info"]["objectIDs"], Json::parse("[101,102,103,104,105]"));
  EXPECT_EQ(platform_.BindAuthorizations(), std::vector<std::string>{"Bearer tok-1"});

  auto lines = Lines(out);
  auto at = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s); };
  ASSERT_NE(at("开始准备代码"), lines.end());
  ASSERT_NE(at("代码上传成功，开始代码定版"), lines.end());
  ASSERT_NE(at("代码定版成功"), lines.end());
  EXPECT_LT(at("开始准备代码"), at("代码上传成功，开始代码定版"));
  EXPECT_LT(at("代码上传成功，开始代码定版"), at("代码定版成功"));
  EXPECT_THAT(
      out,
      HasSubstr("代码绑定结果： {\"jobSetID\":\"\",\"message\":\"{\\\"bindingID\\\":5001}\"}\n"));
}

TEST_F(PreparationServiceTest, NamedBranchIsUploaded) {
  RunConfig c = CodeRun("feature.py");
  c.CodeConfig_.GitBranch = "feature";
  auto id = service_->PrepareCode(Context::Background(), Auth(), c, "cl");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_THAT(platform_.Uploads().at(0).paths, ::testing::Contains("feature.py"));
}

TEST_F(PreparationServiceTest, LinksLeadingOutOfTheRepositoryAreNotUploaded) {
  WriteFile(t_ / "secret/key", "private");
  const std::string repo = t_ / "origin";
  std::filesystem::create_symlink(t_ / "secret/key", repo + "/stolen");
  std::filesystem::create_symlink("/etc/passwd", repo + "/up");
  preptest::Git(repo, {"add", "-A"});
  preptest::Git(repo, {"commit", "-q", "-m", "links"});
  ::testing::internal::CaptureStdout();
  auto id = service_->PrepareCode(Context::Background(), Auth(), CodeRun(), "cl");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(id) << id.error().text();
  auto paths = platform_.Uploads().at(0).paths;
  EXPECT_THAT(paths, ElementsAre("README", "link.py", "my data.txt", "src/model.py", "train.py"));
  EXPECT_THAT(out, HasSubstr("stolen"));
}

TEST_F(PreparationServiceTest, CodeFailuresEndWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(RunConfig&, FakePlatform&)> setup;
    std::string want;  // exact, or a prefix ending in "..."
    size_t binds_sent;
    int http_status;  // of a carried HTTPError, 0 for none
  } cases[] = {
      {"unknown branch", [](RunConfig& c, FakePlatform&) { c.CodeConfig_.GitBranch = "nope"; },
       "克隆失败: ...", 0, 0},
      {"unreachable repository",
       [&](RunConfig& c, FakePlatform&) { c.CodeConfig_.GitUrl = "file://" + (t_ / "none"); },
       "克隆失败: ...", 0, 0},
      {"command with interpreter",
       [](RunConfig& c, FakePlatform&) { c.Command = "python train.py"; },
       "获取启动命令文件ID失败: 未找到启动命令文件: python train.py", 0, 0},
      // A new login that gives back the refused token: the binding is sent once more, and
      // the refusal of that repeat is final.
      {"token refused",
       [](RunConfig&, FakePlatform& p) { p.SetBindReply(401, "Unauthorized", "denied"); },
       "绑定代码失败: 重新登录后仍被拒绝: 401 Unauthorized", 2, 401},
      {"binding id zero",
       [](RunConfig&, FakePlatform& p) {
         p.SetBindReply(200, "OK", R"({"message":"{\"bindingID\":0}"})");
       },
       R"(绑定资源失败: {"bindingID":0})", 1, 0},
      {"message not json",
       [](RunConfig&, FakePlatform& p) { p.SetBindReply(200, "OK", R"({"message":"oops"})"); },
       "解析绑定结果失败: ...", 1, 0},
      {"reply of the wrong shape",
       [](RunConfig&, FakePlatform& p) { p.SetBindReply(200, "OK", R"(["x"])"); },
       "解析绑定结果失败: ...", 1, 0},
      {"upload reply of the wrong shape",
       [](RunConfig&, FakePlatform& p) {
         p.SetUploadReply(R"({"code":"OK","data":{"objects":[{"size":12}]}})");
       },
       "解析上传结果失败: ...", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    auto service =
        NewPreparationService(platform.BaseURL(), std::chrono::hours(4), NewFixedSession(Auth()));
    TempDir mount;
    RunConfig cfg = CodeRun();
    cfg.CodeConfig_.MountPath = mount / "clone";
    c.setup(cfg, platform);
    ::testing::internal::CaptureStdout();
    auto id = service->PrepareCode(Context::Background(), Auth(), cfg, "cl");
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(id);
    if (c.want.ends_with("...")) {
      EXPECT_THAT(id.error().text(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(id.error().text(), c.want);
    }
    EXPECT_EQ(platform.Bindings().size(), c.binds_sent);
    const HTTPError* http = id.error().find<HTTPError>();
    if (c.http_status != 0) {
      ASSERT_NE(http, nullptr) << "the refused status stays retrievable";
      EXPECT_EQ(http->StatusCode, c.http_status);
    }
  }
}

TEST_F(PreparationServiceTest, DatasetIsUploadedToItsBucketCopiedAndBound) {
  WriteFile(t_ / "ds/images/1.png", "png");
  WriteFile(t_ / "ds/labels.csv", "a,b");
  WriteFile(t_ / "ds/.git/HEAD", "not uploaded");
  ::testing::internal::CaptureStdout();
  auto id = service_->PrepareDataset(Context::Background(), Auth(), Dir("ds"), "cl-7");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, 5001);

  auto up = platform_.Uploads().at(0);
  const auto& params = up.presign["info"]["params"];
  EXPECT_EQ(params["bucketID"], 12);
  const std::string name = params["name"];
  EXPECT_THAT(name, MatchesRegex("dataset-[0-9A-Za-z]{8}"));
  EXPECT_EQ(params["copyTo"], Json::parse("[23]"));
  EXPECT_EQ(params["copyToPath"], Json::array({"dataset/" + name}));
  EXPECT_THAT(up.paths, ElementsAre("images/1.png", "labels.csv"));

  const auto binds = platform_.Bindings();
  const Json& app = binds.at(0)["appSetInfo"]["apps"][0];
  EXPECT_THAT(app["name"].get<std::string>(), MatchesRegex("dataset-[0-9A-Za-z]{8}"));
  EXPECT_EQ(app["description"], "数据集绑定");
  EXPECT_EQ(app["info"]["objectIDs"], Json::parse("[101,102]"));
  EXPECT_EQ(app["info"]["bindingInfo"]["clusterIDs"], Json::array());
  EXPECT_EQ(app["info"]["bindingInfo"]["category"], "image");
  EXPECT_EQ(app["info"]["bindingInfo"]["packageID"], 1001);

  EXPECT_THAT(out, HasSubstr("开始准备数据集\n"));
  EXPECT_THAT(out, HasSubstr("数据集上传成功，开始数据集定版\n"));
  EXPECT_THAT(out, HasSubstr("数据集绑定结果： {"));
  EXPECT_THAT(out, HasSubstr("数据集定版成功\n"));
}

TEST_F(PreparationServiceTest, ModelIsUploadedToItsBucketAndBoundWithItsCluster) {
  WriteFile(t_ / "m/weights.pt", "w");
  ::testing::internal::CaptureStdout();
  auto id = service_->PrepareModel(Context::Background(), Auth(), Dir("m"), "cl-7");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(id) << id.error().text();

  auto up = platform_.Uploads().at(0);
  const std::string name = up.presign["info"]["params"]["name"];
  EXPECT_EQ(up.presign["info"]["params"]["bucketID"], 13);
  EXPECT_THAT(name, MatchesRegex("model-[0-9A-Za-z]{8}"));
  const auto binds = platform_.Bindings();
  const Json& info = binds.at(0)["appSetInfo"]["apps"][0]["info"];
  EXPECT_EQ(info["copiedTo"], Json::parse("[23]"));
  EXPECT_EQ(info["copiedToFullRoots"], Json::array({"model/" + name}));
  EXPECT_EQ(info["bindingInfo"]["clusterIDs"], Json::array({"cl-7"}));
  EXPECT_EQ(info["bindingInfo"]["modelType"], "image_classification");
  EXPECT_EQ(info["bindingInfo"]["env"], "pytorch");
  EXPECT_EQ(info["bindingInfo"]["category"], "");
  EXPECT_THAT(out, HasSubstr("开始准备模型\n"));
  EXPECT_THAT(out, HasSubstr("模型定版成功\n"));
}

TEST_F(PreparationServiceTest, DatasetAndModelFailuresEndWithTheirMessages) {
  const std::string missing = t_ / "absent";
  DataResourceConfig d;
  d.MountPath = missing;
  ::testing::internal::CaptureStdout();
  auto ds = service_->PrepareDataset(Context::Background(), Auth(), d, "cl");
  auto md = service_->PrepareModel(Context::Background(), Auth(), d, "cl");
  (void)::testing::internal::GetCapturedStdout();
  const std::string cause = "获取路径下的所有文件失败: 遍历目录失败: 访问路径 " + missing +
                            " 失败: lstat " + missing + ": no such file or directory";
  ASSERT_FALSE(ds);
  EXPECT_EQ(ds.error().text(), "上传数据集失败: " + cause);
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().text(), "上传模型失败: " + cause);
  EXPECT_TRUE(platform_.Uploads().empty());

  WriteFile(t_ / "m/w.pt", "w");
  platform_.SetBindReply(500, "Internal Server Error", "");
  ::testing::internal::CaptureStdout();
  auto bound = service_->PrepareModel(Context::Background(), Auth(), Dir("m"), "cl");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "绑定模型失败: 500 Internal Server Error");
  EXPECT_THAT(out, HasSubstr("模型绑定结果： \n"));  // printed with an empty body
}

TEST_F(PreparationServiceTest, TheHTTPServiceNeverUploadsItsWorkingDirectoryAsAModel) {
  auto server = NewPreparationService(platform_.BaseURL(), std::chrono::hours(4),
                                      NewFixedSession(Auth()), /*modelLinksStayInside=*/true);
  DataResourceConfig d;
  d.Path = "m";
  ::testing::internal::CaptureStdout();
  auto md = server->PrepareModel(Context::Background(), Auth(), d, "cl");
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(md);
  EXPECT_EQ(
      md.error().text(),
      "上传模型失败: 获取路径下的所有文件失败: 遍历目录失败: no directory given (empty path)");
  EXPECT_TRUE(platform_.Uploads().empty());
}

TEST_F(PreparationServiceTest, PrepareAllBindsAllThreeAndWaitsForTheCodeAfterAnEarlyFailure) {
  WriteFile(t_ / "ds/x.csv", "x");
  WriteFile(t_ / "m/w.pt", "w");
  RunConfig c = CodeRun();
  c.Dataset = Dir("ds");
  c.ModelName = Dir("m");
  ::testing::internal::CaptureStdout();
  auto all = service_->PrepareAll(Context::Background(), Auth(), c, "cl");
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all) << all.error().text();
  std::set<int64_t> ids = {all->BindCodeID, all->BindDatasetID, all->BindModelID};
  EXPECT_EQ(ids, (std::set<int64_t>{5001, 5002, 5003}));
  EXPECT_EQ(all->BindSubModelID, 0);
  std::vector<std::string> names;
  for (const auto& u : platform_.Uploads()) {
    names.push_back(u.presign["info"]["params"]["name"].get<std::string>().substr(0, 4));
  }
  EXPECT_THAT(names, UnorderedElementsAre("code", "data", "mode"));

  // The dataset fails at once; the code is still cloned, uploaded and bound before the
  // dataset's error comes back.
  FakePlatform platform;
  auto service =
      NewPreparationService(platform.BaseURL(), std::chrono::hours(4), NewFixedSession(Auth()));
  RunConfig broken = CodeRun();
  broken.CodeConfig_.MountPath = t_ / "clone2";
  broken.Dataset.MountPath = t_ / "absent";
  ::testing::internal::CaptureStdout();
  auto failed = service->PrepareAll(Context::Background(), Auth(), broken, "cl");
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), StartsWith("上传数据集失败: 获取路径下的所有文件失败: "));
  EXPECT_EQ(platform.Bindings().size(), 1u);
  EXPECT_EQ(platform.Bindings().at(0)["appSetInfo"]["apps"][0]["info"]["bindingInfo"]["type"],
            "code");
}

}  // namespace
}  // namespace orvalo
