/*
 * Drives a job set through its life on the platform: submission goes to the submitter, while
 * status and results are polled for over one shared channel. Fetching results is a chain in which
 * each step feeds the next: the polled detail yields a package ID, the ID yields a downloaded
 * archive, and the archive is unpacked and then deleted. A failed step ends the chain, so later
 * steps never see partial input. Both polling loops pause through the injected clock, whose Sleep
 * returns false once the context has ended.
 */
#include "service/task/task_service.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "archive/extract.h"
#include "client/transfer_progress.h"
#include "models/job.h"

namespace orvalo {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr Duration kNoSubTaskRetry = seconds(5);
constexpr Duration kResultRetry = seconds(10);
// Tested before each query, not during one. With instant replies and 10-second pauses, queries go
// out at 0, 10, ... 590 s, which makes 60, and the round starting at 600 s fails.
constexpr Duration kResultLimit = minutes(10);
constexpr Duration kDownloadTimeout = hours(48);

// Call this only once the context has ended, as both callers do after Done() or a failed Sleep,
// because the context's own error becomes the cause.
Error Cancelled(const ContextPtr& ctx) { return Wrap("查询任务结果被取消", ctx->Err()); }

class taskService : public TaskService {
 public:
  taskService(PlatformChannel platform, std::shared_ptr<TaskSubmitter> submitter,
              std::shared_ptr<UpDownService> updown, Clock& clock,
              std::shared_ptr<Reporter> reporter, RemoveFile removeArchive)
      : platform_(std::move(platform)),
        taskSubmitter_(std::move(submitter)),
        updownService_(std::move(updown)),
        clock_(clock),
        reporter_(std::move(reporter)),
        removeArchive_(std::move(removeArchive)) {}

  Status GetTaskResult(const ContextPtr& ctx, const AuthData& authData, const std::string& path,
                       const std::string& jobSetID) override;
  Result<TaskDetailResponse> GetTaskStatus(const ContextPtr& ctx, const AuthData& authData,
                                           const std::string& jobSetID) override;
  Result<std::string> SubmitTask(const ContextPtr& ctx, const AuthData& authData,
                                 const RunConfig& config, const std::string& clusterID,
                                 const BindResultSet& bindResultSet) override {
    Result<SubmittedJobSet> submitted =
        taskSubmitter_->SubmitTask(ctx, authData, config, clusterID, bindResultSet);
    if (!submitted) return Fail(submitted.error());
    // Only the ID leaves this method. The explicit move is needed because a member of a local
    // object would otherwise be copied on return.
    return std::move(submitted->JobSetID);
  }

 private:
  Result<TaskResultDetailData> getTaskResultDetail(const ContextPtr& ctx, const AuthData& authData,
                                                   const std::string& jobSetID);

  const PlatformChannel platform_;
  const std::shared_ptr<TaskSubmitter> taskSubmitter_;
  const std::shared_ptr<UpDownService> updownService_;
  Clock& clock_;
  const std::shared_ptr<Reporter> reporter_;
  const RemoveFile removeArchive_;
};

// Polls without a time limit of its own: the loop ends with the first sub-task seen, the first
// failed exchange or the end of the context. Unlike the result query, it retries no failure. The
// unnamed AuthData is unused here, since the channel carries the session.
Result<TaskDetailResponse> taskService::GetTaskStatus(const ContextPtr& ctx, const AuthData&,
                                                      const std::string& jobSetID) {
  const Query query = {{"localJobID", "1"}, {"jobSetID", jobSetID}};
  for (;;) {
    auto replied = Call(platform_, ctx, exchange::kJobSetDetails, query);
    if (!replied) {
      const Error& e = replied.error();
      // Refusals are looked for first because they carry a code to report and get a wrapped
      // message. The two other kinds of failure are returned unchanged and differ only in the
      // warning written.
      if (const auto* refusal = e.find<PlatformRefusal>()) {
        reporter_->Line(ReportLevel::kWarning, "Get task status failed:  " + refusal->Code);
        // The refusal stays the cause: an unknown job set is told apart by its meaning.
        return Fail(Error::Wrapped("get task status failed: " + e.text(), e));
      }
      if (e.find<UnreadableReply>()) {
        reporter_->Line(ReportLevel::kWarning,
                        "Get task status response unmarshal failed:  " + e.text());
      } else {
        reporter_->Line(ReportLevel::kWarning, "Get task status failed:  " + e.text());
      }
      return Fail(e);
    }
    reporter_->Line(ReportLevel::kDetail, "Get task status result:  " + replied->body);
    if (!replied->reply.Data.SubTaskInfos.empty()) return std::move(replied->reply);
    // The job set has no sub-task yet: ask again, unless the caller gave up.
    if (!clock_.Sleep(ctx, kNoSubTaskRetry)) return Fail(ctx->Err());
  }
}

// Polls until a reply carries a status other than "failed". Refusals, unreadable replies and most
// transport errors only cost one round; the exits with an error are the time limit, an ended
// context and a refused token.
Result<TaskResultDetailData> taskService::getTaskResultDetail(const ContextPtr& ctx,
                                                              const AuthData&,
                                                              const std::string& jobSetID) {
  const Clock::TimePoint start = clock_.Now();
  const TaskQueryRequest request{jobSetID, "1"};
  for (;;) {
    // Taken once at the start of the round, so the times in this round's messages leave out the
    // query itself.
    const Duration elapsed = clock_.Now() - start;
    const std::string took = FormatDuration(elapsed);
    // Comes before the context check, so a round in which both hold reports the time-out. A query
    // begun just under the limit may finish after it, and its result is still accepted.
    if (elapsed >= kResultLimit) {
      return Fail(fmt::format("查询任务结果超时：已查询 {}，超过最大查询时间 {}", took,
                              FormatDuration(kResultLimit)));
    }
    // Catches a context that ended while the loop was busy elsewhere, before another query is
    // sent.
    if (ctx->Done()) return Fail(Cancelled(ctx));

    auto replied = Call(platform_, ctx, exchange::kJobSetResults, request);
    reporter_->Line(
        ReportLevel::kDetail,
        "get result details resp: " + (replied ? replied->body : ReplyBodyOf(replied.error())));
    if (replied) {
      // Here "failed" means ask again, not give up. The file list is not examined, so
      // GetTaskResult has to cope with an empty one.
      if (replied->reply.Data.QtxJobData_.Status != "failed") {
        reporter_->Linef(ReportLevel::kProgress, "成功获取任务结果 (耗时 {})\n", took);
        return std::move(replied->reply.Data);
      }
      reporter_->Linef(ReportLevel::kDetail, "任务状态为 failed，继续查询... (已查询 {})\n", took);
    } else if (const auto* refusal = replied.error().find<PlatformRefusal>()) {
      // This refusal is the expected answer while waiting, so it is reported as detail and not as
      // a warning. Both kinds of refusal go on to the pause below.
      if (FailureOf(replied.error()) == ExchangeFailure::kResultNotYet) {
        reporter_->Linef(ReportLevel::kDetail, "任务结果未找到，继续查询... (已查询 {})\n", took);
      } else {
        reporter_->Linef(ReportLevel::kWarning,
                         "Get task result details failed: code={}, message={} (已查询 {})\n",
                         refusal->Code, refusal->Message, took);
      }
    } else if (replied.error().find<UnreadableReply>()) {
      reporter_->Linef(ReportLevel::kWarning,
                       "Get task result details response unmarshal failed: {} (已查询 {})\n",
                       replied.error().text(), took);
    } else {
      reporter_->Linef(ReportLevel::kWarning, "Get task result details failed: {} (已查询 {})\n",
                       replied.error().text(), took);
      // A token refused even after a new login does not get better by waiting.
      if (FailureOf(replied.error()) == ExchangeFailure::kRefusedToken) {
        return Fail(replied.error());
      }
    }
    if (!clock_.Sleep(ctx, kResultRetry)) return Fail(Cancelled(ctx));
  }
}

// Downloads a single package, the one named by the first object of the first result file; further
// files and objects are not looked at. The archive is downloaded to the same path it is unpacked
// into.
Status taskService::GetTaskResult(const ContextPtr& ctx, const AuthData& authData,
                                  const std::string& path, const std::string& jobSetID) {
  Result<TaskResultDetailData> detail = getTaskResultDetail(ctx, authData, jobSetID);
  if (!detail) return Fail(detail.error());

  const std::vector<ResultFile>& files = detail->QtxJobData_.ResultFiles;
  // Both emptiness checks must stay ahead of the package ID lookup, since front() on an empty
  // vector is undefined behaviour.
  if (files.empty()) return Fail("任务结果详情中没有结果文件，无法下载任务结果");
  if (files.front().Objects.empty()) {
    return Fail("任务结果详情的第一个结果文件中没有对象，无法下载任务结果");
  }
  const int64_t packageID = files.front().Objects.front().PackageID;

  // The lambda limits the label's lifetime to the download, so it is gone before unpacking starts.
  Result<std::string> archive = [&] {
    ScopedTransferLabel label("result");  // names the download's progress line
    return updownService_->DownLoad(ctx, authData, path, packageID);
  }();
  if (!archive) return Fail(archive.error());

  // Unpacking precedes deletion, so a failure here leaves the downloaded archive on disk.
  Status unpacked = ExtractArchive(*archive, path);
  if (!unpacked) {
    reporter_->Line(ReportLevel::kError,
                    "Unarchive task result failed:  " + unpacked.error().text());
    return unpacked;
  }
  std::error_code ec;
  // False without an error code means there was no file to delete. That counts as a failure too,
  // and the message then supplies its own reason text. The unpacked results stay in place although
  // an error is returned.
  if (!removeArchive_(*archive, ec) || ec) {
    Error err(fmt::format("remove {}: {}", *archive,
                          ec ? ec.message() : std::string("no such file or directory")));
    reporter_->Line(ReportLevel::kError, "Remove task result failed:  " + err.text());
    return Fail(err);
  }
  return Ok();
}

}  // namespace

// The submitter gets a copy of this channel, so both share one client with `timeout`. Transfers
// need a separate client because theirs must last up to 48 hours, and that longer limit also
// covers their request for a presigned URL.
std::shared_ptr<TaskService> NewTaskService(const std::string& baseURL, Duration timeout,
                                            std::shared_ptr<PlatformSession> session, Clock& clock,
                                            std::shared_ptr<Reporter> reporter) {
  PlatformChannel platform{NewPlatformAPI(baseURL, timeout, reporter), session};
  return NewTaskServiceWith(platform, NewTaskSubmitter(platform, "AI", reporter),
                            NewUpDownService(baseURL, kDownloadTimeout, session, reporter), clock,
                            reporter);
}

std::shared_ptr<TaskService> NewTaskServiceWith(PlatformChannel platform,
                                                std::shared_ptr<TaskSubmitter> taskSubmitter,
                                                std::shared_ptr<UpDownService> updownService,
                                                Clock& clock, std::shared_ptr<Reporter> reporter,
                                                RemoveFile removeArchive) {
  // Calling an empty std::function throws, so the default is filled in here and the service can
  // call it unchecked. The lambda selects the overload of remove that reports through `ec`.
  if (!removeArchive) {
    removeArchive = [](const std::string& path, std::error_code& ec) {
      return std::filesystem::remove(path, ec);
    };
  }
  return std::make_shared<taskService>(std::move(platform), std::move(taskSubmitter),
                                       std::move(updownService), clock, std::move(reporter),
                                       std::move(removeArchive));
}

}  // namespace orvalo
