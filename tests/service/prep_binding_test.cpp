/*
 * Checks the steps around binding an uploaded package: reading the binding id from a reply,
 * finding the start command among the uploaded objects, building the three bind requests and
 * naming an app instance. UploadReply and Auth supply inputs with fixed package and user ids,
 * which reappear in the expected JSON. The request tests mostly compare the whole serialized text,
 * so member order, empty lists and nulls are part of what they hold fixed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/preparation/binding.h"

namespace orvalo {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Keeps the objects in the order given, which the tests rely on for the objectIDs list and for the
// choice between equal paths.
PackageCreateResponse UploadReply(std::vector<std::pair<int64_t, std::string>> objects,
                                  std::vector<std::string> copies = {}) {
  PackageCreateResponse r;
  r.Code = "OK";
  r.Data.Package_.PackageID = 77;
  for (auto& [id, path] : objects) {
    FileObject o;
    o.ObjectID = id;
    o.Path = path;
    r.Data.Objects.push_back(o);
  }
  r.Data.CopyToFullPaths = std::move(copies);
  return r;
}

// The user id 501 comes back as userID in the expected requests, while the token appears in none
// of them.
AuthData Auth() {
  AuthData a;
  a.Token = "tok";
  a.WuqUserInfo.Data.UserID = 501;
  return a;
}

TEST(GetBindingID, ReadsTheIdInsideTheMessage) {
  // The message member is a string that itself holds JSON, so the first row decodes to
  // {"bindingID":42} and then to 42. Keys match despite different case, as MESSAGE and BindingId
  // show. A message that decodes without giving a positive id yields the bind error quoting it;
  // one that cannot be decoded yields the parse error.
  struct Case {
    std::string body;
    int64_t want_id;         // 0: an error is expected
    std::string want_error;  // exact text, or a prefix ending in "..."
  } cases[] = {
      {R"({"jobSetID":"js","message":"{\"bindingID\":42}"})", 42, ""},
      {R"({"MESSAGE":"{\"BindingId\":7,\"x\":1}","extra":[1]})", 7, ""},
      {R"({"message":"{\"bindingID\":0}"})", 0, R"(绑定资源失败: {"bindingID":0})"},
      {R"({"message":"{\"bindingID\":-3}"})", 0, R"(绑定资源失败: {"bindingID":-3})"},
      {R"({"message":"{}"})", 0, "绑定资源失败: {}"},
      {R"({"message":"null"})", 0, "绑定资源失败: null"},
      {R"({"message":"not json"})", 0, "解析绑定结果失败: ..."},
      {R"({"message":""})", 0, "解析绑定结果失败: ..."},
      {R"({})", 0, "解析绑定结果失败: ..."},
      {R"({"message":{"bindingID":5}})", 0, "解析绑定结果失败: ..."},
      {R"({"message":"{\"bindingID\":\"5\"}"})", 0, "解析绑定结果失败: ..."},
      {R"({"message":"{\"bindingID\":1.5}"})", 0, "解析绑定结果失败: ..."},
      {R"([1,2])", 0, "解析绑定结果失败: ..."},
      {"", 0, "解析绑定结果失败: ..."},
      {"<html>", 0, "解析绑定结果失败: ..."},
  };
  for (const auto& c : cases) {
    auto got = getBindingID(c.body);
    if (c.want_id > 0) {
      ASSERT_TRUE(got) << c.body << " -> " << got.error().text();
      EXPECT_EQ(*got, c.want_id);
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    if (c.want_error.ends_with("...")) {
      // Cuts off the three dots and keeps the fixed part, because the wording that the decoder
      // adds is not pinned here.
      std::string prefix = c.want_error.substr(0, c.want_error.size() - 3);
      EXPECT_THAT(got.error().text(), StartsWith(prefix)) << c.body;
      EXPECT_GT(got.error().text().size(), prefix.size()) << "the decoder's text follows";
    } else {
      EXPECT_EQ(got.error().text(), c.want_error) << c.body;
    }
  }
}

TEST(GetStartCommandObjectID, MatchesTheTrimmedCommandExactly) {
  auto reply = UploadReply({{1, "README"}, {2, "train.py"}, {3, "src/run.py"}, {4, "train.py"}});
  // Surrounding spaces are ignored but a leading tab is not. An interpreter, an argument or a
  // leading ./ is not stripped either, and case matters.
  struct Case {
    std::string command;
    int64_t want;  // 0: not found
  } cases[] = {
      {"train.py", 2},        {"  train.py  ", 2}, {"src/run.py", 3},
      {"python train.py", 0}, {"train.py --x", 0}, {"./train.py", 0},
      {"Train.py", 0},        {"\ttrain.py", 0},   {"", 0},
  };
  for (const auto& c : cases) {
    RunConfig cfg;
    cfg.Command = c.command;
    auto got = getStartCommandObjectID(cfg, reply);
    if (c.want > 0) {
      ASSERT_TRUE(got) << c.command;
      EXPECT_EQ(*got, c.want) << c.command;  // the first of two equal paths wins
    } else {
      ASSERT_FALSE(got) << c.command;
      // The error quotes the command, including the tab in that row; for the empty command the
      // text ends right after the colon and space.
      EXPECT_EQ(got.error().text(), "未找到启动命令文件: " + c.command);
    }
  }
}

TEST(BindRequests, CodeRequestHasEveryMemberInOrder) {
  RunConfig cfg;
  cfg.Image = 9;
  // Object 12 is passed as the start file, so it must appear as bootstrapObjectID and still be
  // listed in objectIDs.
  auto req = BuildCodeBindRequest(Auth(), cfg, UploadReply({{11, "a"}, {12, "b"}}), "code-ABC", 12,
                                  "cluster-1");
  EXPECT_EQ(
      ToJsonText(req),
      R"({"userID":501,"appInstanceID":2,"appSetInfo":{"apps":[{"type":"sceneAPI",)"
      R"("name":"code-ABC","description":"代码绑定","info":{"type":"binding","localPath":"/",)"
      R"("objectIDs":[11,12],"bindingInfo":{"type":"code","name":"code-ABC",)"
      R"("description":"代码绑定","imageID":9,"bootstrapObjectID":12,"packageID":77,)"
      R"("clusterID":"cluster-1"}}}]}})");
}

TEST(BindRequests, DatasetRequestSendsAnEmptyClusterListAndNullWithoutObjects) {
  // Two empty lists are encoded differently in this request: objectIDs becomes null while
  // clusterIDs stays []. A change to how lists are serialized would show up here.
  auto req = BuildDatasetBindRequest(Auth(), UploadReply({}), "dataset-X");
  EXPECT_EQ(ToJsonText(req),
            R"({"userID":501,"appInstanceID":2,"appSetInfo":{"apps":[{"type":"sceneAPI",)"
            R"("name":"dataset-X","description":"数据集绑定","info":{"type":"binding",)"
            R"("localPath":"/","objectIDs":null,"bindingInfo":{"type":"dataset",)"
            R"("name":"dataset-X","description":"数据集绑定","category":"image","packageID":77,)"
            R"("clusterIDs":[]}}}]}})");
}

TEST(BindRequests, ModelRequestCopiesToPlace23AndNamesTheCluster) {
  // The copy path of the upload reply has to arrive in copiedToFullRoots. The cluster is sent as a
  // list of one, unlike the single clusterID string of the code request.
  auto req = BuildModelBindRequest(Auth(), UploadReply({{5, "w.pt"}}, {"model/model-Y"}), "model-Y",
                                   "c-9");
  EXPECT_EQ(ToJsonText(req),
            R"({"userID":501,"appInstanceID":2,"appSetInfo":{"apps":[{"type":"sceneAPI",)"
            R"("name":"model-Y","description":"模型绑定","info":{"type":"binding",)"
            R"("localPath":"/","objectIDs":[5],"copiedTo":[23],)"
            R"("copiedToFullRoots":["model/model-Y"],"bindingInfo":{"type":"model",)"
            R"("name":"model-Y","description":"模型绑定","category":"","modelType":)"
            R"("image_classification","env":"pytorch","packageID":77,"clusterIDs":["c-9"]}}}]}})");
  // With no copies in the upload reply the member is still sent, holding null, rather than being
  // left out.
  auto without_copies = BuildModelBindRequest(Auth(), UploadReply({{5, "w.pt"}}), "m", "c");
  EXPECT_THAT(ToJsonText(without_copies), HasSubstr(R"("copiedToFullRoots":null)"));
}

TEST(AppInstanceName, PrefixDashAndEightCharacterId) {
  // MatchesRegex must match the whole string, so a longer id or an extra suffix fails.
  EXPECT_THAT(generateAppInstanceName("code"), MatchesRegex("code-[0-9A-Za-z]{8}"));
  // The same prefix must give two different names, so the id cannot be derived from the prefix
  // alone.
  EXPECT_NE(generateAppInstanceName("code"), generateAppInstanceName("code"));
}

}  // namespace
}  // namespace orvalo
