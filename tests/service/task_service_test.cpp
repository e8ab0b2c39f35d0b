/*
 * Runs the task service against an HTTP server on loopback and checks what it sends, prints,
 * reports, waits for and leaves on disk. A test fills the reply scripts of a fake platform, calls
 * the service, then compares the logged requests, the captured console text, the sleeps noted by
 * the fake clock and the returned error. For results, the path under test is query, presign,
 * download, unpack and removal of the archive, and separate tests break it at different steps.
 * Scripts have to be in place before the service is called, because the server answers from them
 * during the call.
 */
#include "service/task/task_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/platform_api.h"
#include "service/common/task_submitter.h"
#include "service/task_test_util.h"
#include "service/updown/updown.h"
#include "testing/file_text.h"
#include "testing/local_http_server.h"
#include "testing/output_capture.h"
#include "testing/recording_reporter.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using orvalo::testing::HttpRequest;
using orvalo::testing::HttpResponse;
using orvalo::testing::LocalHttpServer;
using orvalo::testing::ScratchDir;
using std::chrono::seconds;
using ::testing::HasSubstr;
using namespace testing_task;

// The package number 9001 comes back in the presign request, which ties the two exchanges
// together. The size is a string here; a reply with a numeric size serves elsewhere as the one
// that fails to decode. The text is also compared byte for byte with the printed dump.
constexpr const char* kResultOK =
    R"({"code":"OK","message":"","data":{"qtxJobData":{"taskID":"t","status":"succeed",)"
    R"("resultFiles":[{"clusterID":"c","objects":[{"objectID":1,"packageID":9001,)"
    R"("path":"out/a","size":"12","createTime":"2024-05-01T10:00:00.5+08:00"}]}]}}})";

// Declared ahead because the constructor below calls it before its definition.
AuthData Login();

// The platform's job and storage exchanges on loopback, answering from scripts.
class FakePlatform {
 public:
  // The server has to exist before the service, which is built from its address; the member order
  // below ensures that. The handler captures this, so the object has to stay where it was built.
  explicit FakePlatform(std::shared_ptr<Reporter> reporter = FullTerminalReporter())
      : server_([this](const HttpRequest& r) { return Answer(r); }),
        service_(NewTaskService(server_.url() + "/", seconds(10), NewFixedSession(Login()), clock,
                                std::move(reporter))) {}

  // Needs at least one reply before a details query arrives, since the first element is read
  // without a check for an empty queue. The same holds for results.
  std::deque<HttpResponse> details;  // the last one repeats
  std::deque<HttpResponse> results;  // the last one repeats
  std::string archive;               // download body
  // Sent in the download's header, and the name under which the tests look for the archive in the
  // output directory.
  std::string archiveName = "result.tar.gz";
  // Runs at the start of each exchange, before a reply is chosen, so a test can cancel a context
  // while a request is still in flight. It may stay unset.
  std::function<void(const HttpRequest&)> onRequest;
  FakeClock clock;

  TaskService& service() { return *service_; }
  std::string url() const { return server_.url() + "/"; }
  // Compares only the end of the path, so whatever stands before it does not matter, such as a
  // slash doubled by a base address that ends in one. The query string is kept apart in the
  // request and plays no part in the match.
  std::vector<HttpRequest> Requests(const std::string& suffix) {
    std::vector<HttpRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path.ends_with(suffix)) out.push_back(r);
    }
    return out;
  }

 private:
  // Hands out a copy of the front reply and drops it unless it is the last. With replies A and B,
  // four calls give A, B, B, B, so one entry is enough to script an endless poll.
  HttpResponse Next(std::deque<HttpResponse>& q) {
    // Keeps the read and the pop together, so that overlapping requests cannot get the same
    // scripted step twice.
    std::lock_guard lock(mu_);
    HttpResponse r = q.front();
    if (q.size() > 1) q.pop_front();
    return r;
  }
  HttpResponse Answer(const HttpRequest& r) {
    if (onRequest) onRequest(r);
    if (r.path.ends_with("/wuq/v2/jobs/details")) return Next(details);
    if (r.path.ends_with("/wuq/v2/jobs/results")) return Next(results);
    // The presigned address points back to this server, so the download that follows lands in the
    // branch below.
    if (r.path.ends_with("wuq/v2/storage/presign")) {
      return HttpResponse::Json(R"({"code":"OK","data":{"presignUrl":")" + server_.url() +
                                R"(/download/pkg"}})");
    }
    if (r.path == "/download/pkg") {
      HttpResponse resp;
      resp.headers = {{"Content-Disposition", "attachment; filename=\"" + archiveName + "\""}};
      resp.body = archive;
      return resp;
    }
    // A request to an unexpected path gets a 404 and so shows up as a failed exchange.
    return HttpResponse::Json("{}", 404, "Not Found");
  }

  std::mutex mu_;
  LocalHttpServer server_;
  std::shared_ptr<TaskService> service_;
};

// The token is what the tests look for as "Bearer tok" in the Authorization header.
AuthData Login() {
  AuthData a;
  a.Token = "tok";
  a.WuqUserInfo.Data.UserID = 7;
  return a;
}

// Builds the archive in a scratch directory and returns its bytes, ready to be served as a
// download body.
std::string TarGz(const std::vector<Entry>& entries) {
  ScratchDir d;
  fs::path p = fs::path(d.path()) / "a.tar.gz";
  WriteArchive(p, Format::kTar, Filter::kGzip, entries);
  return testing::ReadFileText(p);
}

// An empty list and a null list both have to count as "no subtask yet", so the first two replies
// each cause another query.
TEST(TaskServiceStatus, AsksAgainEveryFiveSecondsUntilThereIsASubTask) {
  FakePlatform p;
  p.details = {
      HttpResponse::Json(R"({"code":"OK","data":{"subTaskInfos":[]}})"),
      HttpResponse::Json(R"({"code":"OK","data":{"subTaskInfos":null}})"),
      HttpResponse::Json(
          R"({"code":"OK","data":{"subTaskInfos":[{"clusterID":"c9","status":"Running"}]}})")};
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  auto r = p.service().GetTaskStatus(Context::Background(), Login(), "js-1");
  std::string out = capturedOut.Take();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Data.SubTaskInfos.at(0).Status, "Running");
  EXPECT_EQ(r->Data.SubTaskInfos.at(0).ClusterID, "c9");
  // Three queries have two waits between them; there is none before the first or after the last.
  EXPECT_EQ(p.clock.Sleeps(), (std::vector<Duration>{seconds(5), seconds(5)}));
  auto reqs = p.Requests("/wuq/v2/jobs/details");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "jobSetID=js-1&localJobID=1");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  // The dump shows the reply body as it was received, even for a poll that did not end the wait.
  EXPECT_THAT(
      out,
      HasSubstr("Get task status result:  {\"code\":\"OK\",\"data\":{\"subTaskInfos\":[]}}\n"));
}

// Each of these failures has to end the call on the first reply, unlike an empty subtask list,
// which is asked for again.
TEST(TaskServiceStatus, Failures) {
  struct Case {
    HttpResponse reply;
    // Left empty where the text comes from the JSON decoder; the error is then not compared, only
    // the printed prefix.
    std::string error;
    std::string printed;
    // Cases that do not name a meaning expect the general one, so only the unknown job set has to
    // stand out.
    ExchangeFailure meaning = ExchangeFailure::kOther;
  };
  const std::vector<Case> cases = {
      {HttpResponse::Json("{}", 502, "Bad Gateway"), "502 Bad Gateway",
       "Get task status failed:  502 Bad Gateway\n"},
      {HttpResponse::Json("not json"), "", "Get task status response unmarshal failed:  "},
      {HttpResponse::Json(R"({"code":"OK","data":{"subTaskInfos":[{"status":3}]}})"), "",
       "Get task status response unmarshal failed:  "},
      {HttpResponse::Json(R"({"code":"Busy","message":"later"})"),
       "get task status failed: code: Busy, message: later", "Get task status failed:  Busy\n"},
      // The caller (attach) tells an unknown job set from the error's meaning.
      {HttpResponse::Json(R"({"code":"NotFound","message":"no job set"})"),
       "get task status failed: code: NotFound, message: no job set",
       "Get task status failed:  NotFound\n", ExchangeFailure::kJobSetUnknown},
  };
  for (const Case& c : cases) {
    // A new platform for each case starts with an empty list of sleeps, which the last check
    // relies on.
    FakePlatform p;
    p.details = {c.reply};
    testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
    auto r = p.service().GetTaskStatus(Context::Background(), Login(), "js-1");
    std::string out = capturedOut.Take();
    ASSERT_FALSE(r.has_value()) << c.printed;
    if (!c.error.empty()) EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(FailureOf(r.error()), c.meaning) << c.printed;
    EXPECT_THAT(out, HasSubstr(c.printed));
    EXPECT_TRUE(p.clock.Sleeps().empty());
  }
}

TEST(TaskServiceStatus, CancellationEndsTheWaitForASubTask) {
  FakePlatform p;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // This single reply repeats, so without the cancellation the service would keep asking.
  p.details = {HttpResponse::Json(R"({"code":"OK","data":{"subTaskInfos":[]}})")};
  int seen = 0;
  p.onRequest = [&, c = cancel](const HttpRequest&) {
    // The first poll and its wait run normally. The second request cancels the context, and the
    // wait after its reply has to end the call, so no third request is seen.
    if (++seen == 2) c();
  };
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  auto r = p.service().GetTaskStatus(ctx, Login(), "js-1");
  capturedOut.Take();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(seen, 2);
}

// Five replies fail in different ways: an HTTP status, a missing record, another error code, a job
// status of failed, and a body that does not decode. None of them may end the loop, and the sixth
// reply delivers the result.
TEST(TaskServiceResult, RetriesEveryFailedAttemptThenDownloadsAndUnpacks) {
  FakePlatform p;
  p.results = {
      HttpResponse::Json("{}", 500, "Internal Server Error"),
      HttpResponse::Json(R"({"code":"NotFound","message":"query qtx job: record not found"})"),
      HttpResponse::Json(R"({"code":"E","message":"boom"})"),
      HttpResponse::Json(R"({"code":"OK","data":{"qtxJobData":{"status":"failed"}}})"),
      HttpResponse::Json(
          R"({"code":"OK","data":{"qtxJobData":{"resultFiles":[{"objects":[{"size":12}]}]}}})"),
      HttpResponse::Json(kResultOK),
  };
  p.archive = TarGz({Dir("model"), File("model/w.bin", "weights"), File("metrics.json", "{}")});
  ScratchDir out;
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  Status st = p.service().GetTaskResult(Context::Background(), Login(), out.path(), "js-1");
  std::string printed = capturedOut.Take();

  ASSERT_TRUE(st.has_value()) << st.error().text();
  // One wait of ten seconds per failed reply, which adds up to the 50s printed with the success
  // message.
  EXPECT_EQ(p.clock.Sleeps(), std::vector<Duration>(5, seconds(10)));
  EXPECT_EQ(testing::ReadFileText(fs::path(out.path()) / "model/w.bin"), "weights");
  EXPECT_EQ(testing::ReadFileText(fs::path(out.path()) / "metrics.json"), "{}");
  EXPECT_FALSE(fs::exists(fs::path(out.path()) / "result.tar.gz")) << "archive not deleted";

  auto queries = p.Requests("/wuq/v2/jobs/results");
  ASSERT_EQ(queries.size(), 6u);
  // The job number is a string in this body, and the whole text is compared, so member order
  // counts too.
  EXPECT_EQ(queries[0].body, R"({"jobSetID":"js-1","localJobID":"1"})");
  EXPECT_EQ(queries[0].Header("Authorization"), "Bearer tok");
  auto presign = p.Requests("wuq/v2/storage/presign");
  // The failed polls must not start a download; only the final reply leads to a presign request.
  ASSERT_EQ(presign.size(), 1u);
  EXPECT_THAT(presign[0].body, HasSubstr(R"("packageID":9001)"));

  // Expects a dump with nothing after the colon, although each scripted reply has a body.
  EXPECT_THAT(printed, HasSubstr("get result details resp: \n"));
  // The elapsed time in these messages is taken before the wait that follows, so the first failure
  // shows 0s and the fifth 40s.
  EXPECT_THAT(printed,
              HasSubstr("Get task result details failed: 500 Internal Server Error (已查询 0s)\n"));
  EXPECT_THAT(printed, HasSubstr("任务结果未找到，继续查询... (已查询 10s)\n"));
  EXPECT_THAT(printed,
              HasSubstr("Get task result details failed: code=E, message=boom (已查询 20s)\n"));
  EXPECT_THAT(printed, HasSubstr("任务状态为 failed，继续查询... (已查询 30s)\n"));
  // Checked in two parts because the decoder's own text stands between them.
  EXPECT_THAT(printed, HasSubstr("Get task result details response unmarshal failed: "));
  EXPECT_THAT(printed, HasSubstr("(已查询 40s)\n"));
  EXPECT_THAT(printed, HasSubstr("成功获取任务结果 (耗时 50s)\n"));
  EXPECT_THAT(printed, HasSubstr(std::string("get result details resp: ") + kResultOK + "\n"));
}

// What the service reports, by level: the request and reply dumps and the polls before the
// result are detail (quiet mode leaves them out), a failed query is a warning, the result
// found is progress. It reports through its reporter only.
TEST(TaskServiceResult, ReportsDumpsAndPollsAsDetailAFailedQueryAsWarningTheResultAsProgress) {
  // Takes the place of the terminal reporter, so the console captures below have to stay empty.
  auto reporter = std::make_shared<testing::RecordingReporter>();
  FakePlatform p(reporter);
  p.details = {
      HttpResponse::Json(R"({"code":"OK","data":{"subTaskInfos":[]}})"),
      HttpResponse::Json(R"({"code":"OK","data":{"subTaskInfos":[{"status":"Running"}]}})")};
  p.results = {
      HttpResponse::Json("{}", 500, "Internal Server Error"),
      HttpResponse::Json(R"({"code":"NotFound","message":"query qtx job: record not found"})"),
      HttpResponse::Json(kResultOK),
  };
  p.archive = TarGz({File("metrics.json", "{}")});
  ScratchDir out;
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  testing::OutputCapture capturedErr(testing::OutputCapture::kStderr);
  ASSERT_TRUE(p.service().GetTaskStatus(Context::Background(), Login(), "js-1"));
  Status st = p.service().GetTaskResult(Context::Background(), Login(), out.path(), "js-1");
  const std::string err = capturedErr.Take();
  const std::string printed = capturedOut.Take();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(err, "");

  using L = ReportLevel;
  // Collects the levels in order, so the comparison below fixes the sequence of reports as well as
  // their number.
  std::vector<ReportLevel> levels;
  for (const auto& r : reporter->Reports()) {
    levels.push_back(r.level);
    EXPECT_EQ(r.form, ReportForm::kLine) << r;
  }
  // Two status queries give two reports each, three result queries give three each, and the
  // presign adds one: 4 + 9 + 1 = 14.
  EXPECT_EQ(levels, (std::vector<ReportLevel>{
                        L::kDetail, L::kDetail,                // status: request, reply
                        L::kDetail, L::kDetail,                // status again
                        L::kDetail, L::kDetail, L::kWarning,   // result: request, reply, failed
                        L::kDetail, L::kDetail, L::kDetail,    // request, reply, not yet
                        L::kDetail, L::kDetail, L::kProgress,  // request, reply, found
                        L::kDetail,                            // the download's presign
                    }))
      << ::testing::PrintToString(reporter->Reports());
}

// Queries go out at 0s, 10s and so on up to 590s, which makes 60. The last one prints 9m50s; the
// wait after it reaches 600s, and the call then gives up instead of sending a 61st.
TEST(TaskServiceResult, GivesUpAfterTenMinutes) {
  FakePlatform p;
  p.results = {
      HttpResponse::Json(R"({"code":"NotFound","message":"query qtx job: record not found"})")};
  ScratchDir out;
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  Status st = p.service().GetTaskResult(Context::Background(), Login(), out.path(), "js-1");
  std::string printed = capturedOut.Take();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "查询任务结果超时：已查询 10m0s，超过最大查询时间 10m0s");
  EXPECT_EQ(p.Requests("/wuq/v2/jobs/results").size(), 60u);
  EXPECT_THAT(printed, HasSubstr("任务结果未找到，继续查询... (已查询 9m50s)\n"));
  EXPECT_TRUE(p.Requests("wuq/v2/storage/presign").empty());
}

TEST(TaskServiceResult, CancellationEndsTheLoop) {
  FakePlatform p;
  p.results = {HttpResponse::Json(R"({"code":"E"})")};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  p.onRequest = [c = cancel](const HttpRequest&) { c(); };  // cancelled during the first wait
  ScratchDir out;
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  Status st = p.service().GetTaskResult(ctx, Login(), out.path(), "js-1");
  capturedOut.Take();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "查询任务结果被取消: context canceled");
  // The translated prefix must not hide the cause: callers can still recognise a cancellation by
  // the error itself and need not compare text.
  EXPECT_TRUE(st.error().Is(ContextCanceled()));
  EXPECT_EQ(p.Requests("/wuq/v2/jobs/results").size(), 1u);

  // Already cancelled: no request at all.
  FakePlatform q;
  // The script would succeed at once, so an error here shows that the context is checked before a
  // query is sent.
  q.results = {HttpResponse::Json(kResultOK)};
  testing::OutputCapture capturedAgain(testing::OutputCapture::kStdout);
  st = q.service().GetTaskResult(ctx, Login(), out.path(), "js-1");
  capturedAgain.Take();
  EXPECT_EQ(st.error().text(), "查询任务结果被取消: context canceled");
  EXPECT_TRUE(q.Requests("/wuq/v2/jobs/results").empty());
}

// A 401 is the exception to the retry rule: a 500 is asked again, while this status returns
// without a wait and keeps its HTTP error for the caller to find.
TEST(TaskServiceResult, RefusedTokenEndsTheLoopAtOnce) {
  FakePlatform p;
  p.results = {HttpResponse::Json("{}", 401, "Unauthorized")};
  ScratchDir out;
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  Status st = p.service().GetTaskResult(Context::Background(), Login(), out.path(), "js-1");
  capturedOut.Take();
  ASSERT_FALSE(st.has_value());
  ASSERT_NE(st.error().find<HTTPError>(), nullptr);
  EXPECT_EQ(st.error().find<HTTPError>()->StatusCode, 401);
  EXPECT_TRUE(p.clock.Sleeps().empty());
}

// Covers a reply without result files and one whose file entry has an empty object list. The reply
// would repeat, so a service that kept polling would end with the timeout text instead of the one
// expected here.
TEST(TaskServiceResult, NoResultFileOrObjectFetchesNothing) {
  for (std::string data : {R"({"qtxJobData":{"status":"succeed"}})",
                           R"({"qtxJobData":{"resultFiles":[{"clusterID":"c","objects":[]}]}})"}) {
    FakePlatform p;
    p.results = {HttpResponse::Json(R"({"code":"OK","data":)" + data + "}")};
    ScratchDir out;
    testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
    Status st = p.service().GetTaskResult(Context::Background(), Login(), out.path(), "js-1");
    capturedOut.Take();
    ASSERT_FALSE(st.has_value()) << data;
    EXPECT_THAT(st.error().text(), HasSubstr("无法下载任务结果"));
    EXPECT_TRUE(p.Requests("wuq/v2/storage/presign").empty());
  }
}

TEST(TaskServiceResult, UnpackFailureKeepsTheArchive) {
  struct Case {
    std::string name;
    std::string archiveName;
    std::string archive;
    // Empty when the output directory holds nothing beforehand; otherwise a file of this name is
    // written with the content "mine".
    std::string existing;  // a file already in the output directory
    std::string error;
  };
  // The unknown kind carries a valid gzip tar, so its name alone causes the refusal. In the
  // overwrite case the archive's a.txt says "theirs", which makes an overwrite visible.
  const std::vector<Case> cases = {
      {"corrupt", "result.tar.gz", "this is no gzip data", "", "unpack result.tar.gz: "},
      {"unknown kind", "result.dat", TarGz({File("a.txt", "a")}), "",
       "unsupported archive format by file name: result.dat"},
      {"no overwrite", "result.tar.gz", TarGz({File("a.txt", "theirs")}), "a.txt",
       "file already exists"},
      {"escaping entry", "result.tar.gz", TarGz({File("../evil.txt", "x")}), "",
       "leads outside the output directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    p.results = {HttpResponse::Json(kResultOK)};
    p.archive = c.archive;
    p.archiveName = c.archiveName;
    ScratchDir work;
    // The output directory lies one level below the scratch directory, so the entry "../evil.txt"
    // would land in the scratch directory, where the last check looks for it.
    fs::path out = fs::path(work.path()) / "out";
    if (!c.existing.empty()) WriteFile(out / c.existing, "mine");
    testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
    Status st = p.service().GetTaskResult(Context::Background(), Login(), out.string(), "js-1");
    std::string printed = capturedOut.Take();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), HasSubstr(c.error));
    EXPECT_THAT(printed, HasSubstr("Unarchive task result failed:  " + st.error().text() + "\n"));
    // Compares the bytes as well as the presence of the file, so the user can still unpack the
    // download by hand.
    EXPECT_EQ(testing::ReadFileText(out / c.archiveName), c.archive) << "archive must be kept";
    if (!c.existing.empty()) EXPECT_EQ(testing::ReadFileText(out / c.existing), "mine");
    EXPECT_FALSE(fs::exists(fs::path(work.path()) / "evil.txt"));
  }
}

// Removing the archive after unpacking fails: refused (what an immutable or read-only
// directory gives), or the file is gone already. The caller is told, and nothing is lost.
TEST(TaskServiceResult, AnArchiveThatCannotBeRemovedIsReportedAndNothingIsLost) {
  // The first two values after the name are what the injected remover gives back: its return value
  // and its error code.
  struct Case {
    std::string name;
    bool removed;
    std::error_code ec;
    std::string why;  // after "remove <archive>: "
  };
  // The second case has no error code, which is how std::filesystem::remove reports a file that
  // was not there. The service has to supply the reason itself.
  const Case cases[] = {
      {"refused", false, std::make_error_code(std::errc::operation_not_permitted),
       std::make_error_code(std::errc::operation_not_permitted).message()},
      {"gone", false, {}, "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    p.results = {HttpResponse::Json(kResultOK)};
    p.archive = TarGz({File("summary.txt", "all done"), File("model/w.bin", "weights")});
    ScratchDir work;
    const fs::path out = fs::path(work.path()) / "out";
    // The service is assembled from its parts here because the remover has to be passed in. The
    // fake platform only supplies the server and the clock.
    PlatformChannel platform{NewPlatformAPI(p.url(), seconds(10)), NewFixedSession(Login())};
    std::vector<std::string> asked;
    // Notes the path and gives the scripted outcome without touching the disk, so the archive is
    // still there in both cases.
    RemoveFile failingRemove = [&](const std::string& path, std::error_code& ec) {
      asked.push_back(path);
      ec = c.ec;
      return c.removed;
    };
    auto service = NewTaskServiceWith(platform, NewTaskSubmitter(platform, "AI"),
                                      NewUpDownService(p.url(), seconds(10), platform.session),
                                      p.clock, FullTerminalReporter(), failingRemove);
    testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
    Status st = service->GetTaskResult(Context::Background(), Login(), out.string(), "js-1");
    std::string printed = capturedOut.Take();
    const fs::path archive = out / "result.tar.gz";
    // One attempt with the full path of the archive; a refused removal is not tried again.
    EXPECT_EQ(asked, std::vector<std::string>{archive.string()});
    // The caller is told, on the console and by the error...
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "remove " + archive.string() + ": " + c.why);
    EXPECT_THAT(printed, HasSubstr("Remove task result failed:  " + st.error().text() + "\n"));
    // ...and nothing is lost: the result is unpacked and the archive is still there.
    EXPECT_EQ(testing::ReadFileText(out / "summary.txt"), "all done");
    EXPECT_EQ(testing::ReadFileText(out / "model/w.bin"), "weights");
    EXPECT_EQ(testing::ReadFileText(archive), p.archive);
  }
}

TEST(TaskServiceSubmit, PassesOnTheJobSetId) {
  FakePlatform p;
  ScratchDir unused;
  // A server of its own, because the fake platform has no reply for a submission and would answer
  // 404. It gives the same answer on any path.
  LocalHttpServer server([](const HttpRequest&) {
    return HttpResponse::Json(R"({"code":"OK","data":{"jobSetID":"js-77"}})");
  });
  auto service = NewTaskService(server.url(), seconds(10), NewFixedSession(Login()), p.clock);
  RunConfig config;
  testing::OutputCapture capturedOut(testing::OutputCapture::kStdout);
  auto r = service->SubmitTask(Context::Background(), Login(), config, "c", BindResultSet{});
  std::string out = capturedOut.Take();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "js-77");
  EXPECT_THAT(out, HasSubstr("Submit 训练 task result: "));
  Json sent = Json::parse(server.requests().at(0).body);
  // Even a default configuration is sent as a job set with two jobs.
  EXPECT_EQ(sent["jobSetInfo"]["jobs"].size(), 2u);
}

}  // namespace
}  // namespace orvalo
