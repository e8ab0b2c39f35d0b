/*
 * Runs the upload and download service against a loopback HTTP server that plays both halves of
 * the storage platform: the presign exchange and the transfer address it hands out. A test sets
 * the canned replies of FakeStorage, calls Upload or DownLoad on a service built over its address,
 * then compares the returned value or error text and the requests the server recorded. Replies
 * must be in place before the call that needs them, since the handler reads them on each request.
 * Both directions presign first, so one fake serves both.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "client/http_client.h"
#include "service/updown/updown.h"
#include "testing/file_text.h"
#include "testing/local_http_server.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::LocalHttpServer;
using testing::ScratchDir;
using namespace std::chrono_literals;

AuthData Login() {
  AuthData a;
  a.Token = "tok";
  a.WuqUserInfo.Data.UserID = 7;
  return a;
}

// The size is the JSON string "5" and updateTime is null, so decoding this reply exercises both;
// the first test expects the size to come out as the number 5.
const std::string kUploadOK =
    R"({"code":"OK","message":"","data":{"package":{"packageID":99,"name":"dataset-x",)"
    R"("bucketID":3,"createTime":"2024-05-01T10:00:00.123+08:00","state":"normal"},)"
    R"("objects":[{"objectID":5,"packageID":99,"path":"a.txt","size":"5","fileHash":"h",)"
    R"("redundancy":{"type":"none"},"createTime":"2024-05-01T10:00:00Z","updateTime":null}],)"
    R"("copiedToFullPaths":["dataset/dataset-x"]}})";

// A storage service: presign at <base>/wuq/v2/storage/presign, uploads at /upload,
// downloads at /download.
struct FakeStorage {
  std::string presignReply;
  HttpResponse uploadReply = HttpResponse::Json(kUploadOK);
  HttpResponse downloadReply;
  // The server is the last member, so it is built after the replies its handler reads and torn
  // down before them. A path the handler does not know gets 404.
  LocalHttpServer server{[this](const HttpRequest& req) {
    if (req.path == "/wuq/v2/storage/presign") return HttpResponse::Json(presignReply);
    if (req.path == "/upload") return uploadReply;
    if (req.path == "/download") return downloadReply;
    return HttpResponse{.status = 404, .reason = "Not Found"};
  }};
  // The presign reply needs the address the server got, so it is filled in here, once server
  // exists.
  FakeStorage() {
    presignReply = R"({"code":"OK","data":{"presignUrl":")" + server.url() + R"(/upload?sig=s"}})";
  }
  std::vector<HttpRequest> Requests(const std::string& path) const {
    std::vector<HttpRequest> out;
    for (auto& r : server.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

TEST(UpDownServiceTest, UploadPresignsThenSendsTheFiles) {
  FakeStorage fake;
  ScratchDir dir;
  std::string a = dir.Write("data/a.txt", "alpha");
  std::string b = dir.Write("data/sub dir/b.txt", "beta");
  // The presign path is appended to the base address as it stands.
  auto svc = NewUpDownService(fake.server.url() + "/", 48h, NewFixedSession(Login()));
  PackageCreateLoadInfo info{1, 3, "dataset-x"};
  // The info names user 1 while the login is user 7: the presign body carries 7 and the info part
  // of the upload carries 1, which shows which source feeds which. The kind dataset plus the name
  // gives the copy path dataset/dataset-x.
  auto r = svc->Upload(Context::Background(), Login(), {dir.Join("data"), {a, b}}, info, "dataset");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Data.Package_.PackageID, 99);
  EXPECT_EQ(r->Data.Package_.CreateTime.text, "2024-05-01T10:00:00.123+08:00");
  ASSERT_EQ(r->Data.Objects.size(), 1u);
  EXPECT_EQ(r->Data.Objects[0].Size, 5);
  EXPECT_EQ(r->Data.Objects[0].Redundancy_.Type, "none");
  EXPECT_EQ(r->Data.CopyToFullPaths, std::vector<std::string>{"dataset/dataset-x"});

  auto presign = fake.Requests("/wuq/v2/storage/presign").at(0);
  EXPECT_EQ(presign.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(
      presign.body,
      R"({"userID":7,"info":{"type":"createUpload","params":{"bucketID":3,"name":"dataset-x",)"
      R"("packageID":0,"zip":false,"copyTo":[23],"copyToPath":["dataset/dataset-x"]}}})");
  auto upload = fake.Requests("/upload").at(0);
  EXPECT_EQ(upload.target, "/upload?sig=s");
  EXPECT_EQ(upload.Header("Authorization"), "Bearer tok");
  EXPECT_NE(
      upload.body.find("name=\"info\"\r\n\r\n{\"userID\":1,\"bucketID\":3,\"name\":\"dataset-x\"}"),
      std::string::npos);
  EXPECT_NE(upload.body.find("name=\"files\"; filename=\"a.txt\""), std::string::npos);
  // File names are sent relative to data/ and escaped: in sub dir/b.txt the space turns into %20
  // and the slash into %2F.
  EXPECT_NE(upload.body.find("name=\"files\"; filename=\"sub%20dir%2Fb.txt\""), std::string::npos);
}

// The kind code leaves copyTo and copyToPath as JSON null, where dataset filled them. With no
// files the multipart body still carries the info part.
TEST(UpDownServiceTest, CodePackagesAreNotCopiedAndEmptyFileSetsStillUpload) {
  FakeStorage fake;
  ScratchDir dir;
  auto svc = NewUpDownService(fake.server.url() + "/", 48h, NewFixedSession(Login()));
  auto r = svc->Upload(Context::Background(), Login(), {dir.path(), {}}, {1, 2, "code-x"}, "code");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(fake.Requests("/wuq/v2/storage/presign").at(0).body,
            R"({"userID":7,"info":{"type":"createUpload","params":{"bucketID":2,"name":"code-x",)"
            R"("packageID":0,"zip":false,"copyTo":null,"copyToPath":null}}})");
  auto upload = fake.Requests("/upload").at(0);
  EXPECT_NE(upload.body.find("name=\"info\""), std::string::npos);
  EXPECT_EQ(upload.body.find("name=\"files\""), std::string::npos);
}

// The cases follow the order of an upload: presign refused, undecodable or without an address,
// then the transfer refused or a file outside the base directory, then a reply that cannot be
// decoded or carries a failing code.
TEST(UpDownServiceTest, UploadFailures) {
  ScratchDir dir;
  std::string a = dir.Write("data/a.txt", "alpha");
  std::string outside = dir.Write("other/x.txt", "x");
  struct Case {
    std::string presign;  // empty: the working presign reply
    std::optional<HttpResponse> upload;
    std::vector<std::string> files;
    std::string want;  // prefix of the error text
  };
  // The code must be exactly OK, so ok in lower case is a refusal with the text ok-lower. The
  // object size 5 sent as a number fails decoding, as the record wants it as a string.
  std::vector<Case> cases = {
      {R"({"code":"ok","message":"lower"})", {}, {a}, "获取presign url失败:ok-lower"},
      {R"({"code":"FAIL","message":"denied"})", {}, {a}, "获取presign url失败:FAIL-denied"},
      {R"({"code":200})", {}, {a}, "json: cannot unmarshal number"},
      {R"({"code":"OK","data":{"presignUrl":""}})", {}, {a}, "获取presign url为空"},
      {"",
       HttpResponse::Json("quota exceeded", 400, "Bad Request"),
       {a},
       "上传文件失败: quota exceeded"},
      {"", std::nullopt, {outside}, "上传文件失败: 路径前缀不匹配 [文件路径: " + outside},
      {"",
       HttpResponse::Json(R"({"code":"OK","data":{"objects":[{"size":5}]}})"),
       {a},
       "解析上传结果失败: "},
      {"",
       HttpResponse::Json(R"({"code":"FAIL","message":"no space"})"),
       {a},
       "上传失败：FAIL-no space"},
  };
  for (const auto& c : cases) {
    FakeStorage fake;
    if (!c.presign.empty()) fake.presignReply = c.presign;
    if (c.upload) fake.uploadReply = *c.upload;
    auto svc = NewUpDownService(fake.server.url() + "/", 48h, NewFixedSession(Login()));
    auto r = svc->Upload(Context::Background(), Login(), {dir.Join("data"), c.files}, {1, 3, "n"},
                         "model");
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
  }
  // An HTTP failure of the presign exchange comes back as the client's error.
  FakeStorage fake;
  // The fake knows no path under /missing/, so it answers 404; the error arrives without the
  // presign prefix the other cases show.
  auto svc = NewUpDownService(fake.server.url() + "/missing/", 48h, NewFixedSession(Login()));
  auto r =
      svc->Upload(Context::Background(), Login(), {dir.Join("data"), {a}}, {1, 3, "n"}, "model");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "404 Not Found");
}

TEST(UpDownServiceTest, DownloadStoresThePackageArchive) {
  FakeStorage fake;
  fake.presignReply =
      R"({"code":"OK","data":{"presignUrl":")" + fake.server.url() + R"(/download?sig=d"}})";
  fake.downloadReply.body = "ZIPDATA";
  fake.downloadReply.headers = {{"Content-Disposition", "attachment; filename=\"result.zip\""}};
  ScratchDir dir;
  auto svc = NewUpDownService(fake.server.url() + "/", 48h, NewFixedSession(Login()));
  // Nothing here makes the out directory first, and the archive takes its name from
  // Content-Disposition. The presign asks for package 42 with zip set, bucket 0 and an empty name.
  auto r = svc->DownLoad(Context::Background(), Login(), dir.Join("out"), 42);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, dir.Join("out/result.zip"));
  EXPECT_EQ(testing::ReadFileText(*r), "ZIPDATA");
  EXPECT_EQ(fake.Requests("/wuq/v2/storage/presign").at(0).body,
            R"({"userID":7,"info":{"type":"batchDownload","params":{"bucketID":0,"name":"",)"
            R"("packageID":42,"zip":true,"copyTo":null,"copyToPath":null}}})");
  EXPECT_EQ(fake.Requests("/download").at(0).Header("Authorization"), "Bearer tok");

  // Without a name the archive is file.zip, and an existing one is overwritten.
  fake.downloadReply.headers.clear();
  // NEW is shorter than OLD CONTENT, so the comparison would fail if the old file were not
  // truncated.
  fake.downloadReply.body = "NEW";
  dir.Write("out/file.zip", "OLD CONTENT");
  auto again = svc->DownLoad(Context::Background(), Login(), dir.Join("out"), 42);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(testing::ReadFileText(dir.Join("out/file.zip")), "NEW");
}

TEST(UpDownServiceTest, DownloadFailures) {
  FakeStorage fake;
  ScratchDir dir;
  auto svc = NewUpDownService(fake.server.url() + "/", 48h, NewFixedSession(Login()));
  fake.presignReply = R"({"code":"ERR","message":"no package"})";
  auto presign = svc->DownLoad(Context::Background(), Login(), dir.path(), 1);
  ASSERT_FALSE(presign.has_value());
  EXPECT_EQ(presign.error().text(), "获取下载预签名URL失败: 获取presign url失败:ERR-no package");

  fake.presignReply =
      R"({"code":"OK","data":{"presignUrl":")" + fake.server.url() + R"(/download"}})";
  fake.downloadReply = HttpResponse{.status = 404, .reason = "Not Found"};
  ::testing::internal::CaptureStdout();
  // A presign refusal gets the download prefix in front of its text, but a failed transfer returns
  // the plain HTTP status and also prints a line, hence the capture around the call.
  auto dl = svc->DownLoad(Context::Background(), Login(), dir.path(), 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(dl.has_value());
  EXPECT_EQ(dl.error().text(), "404 Not Found");
  EXPECT_NE(out.find("Download task result failed:  404 Not Found\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvalo
