/*
 * Answers what state a job set is in with one pass of platform queries, for the `status` command
 * and for callers that need many main-job statuses. RunStatus opens a PlatformVisit, logs in, and
 * lets Look gather everything into one Json object, which is then either dumped or turned into
 * lines by StatusText. Because that object owns its data, the visit can end before anything is
 * printed or recorded. MainJobStatuses shares the visit and the main-job query but keeps only the
 * status texts. The order is fixed: Open, then LogIn, then platform().
 */
#include "cmd/status.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/output.h"
#include "cmd/cli_support.h"
#include "cmd/command_output.h"
#include "cmd/history.h"
#include "cmd/job_set_look.h"
#include "cmd/launch.h"
#include "cmd/secret_text.h"
#include "cmd/summary.h"
#include "config/config.h"
#include "models/job.h"
#include "models/workflow.h"
#include "platform/platform_api.h"
#include "platform/platform_session.h"
#include "runners/task_runner.h"

namespace orvalo {
namespace {

// The platform the look is made on, and the look's context.
struct Platform {
  // Both members are references, so a Platform is only a view: it must not outlive the channel and
  // context it was made from, which a PlatformVisit owns.
  const PlatformChannel& channel;
  const ContextPtr& ctx;
};

Result<TaskDetailResponse> Details(const Platform& p, const std::string& jobSetID,
                                   std::string_view localJobID) {
  return JobSetDetails(p.channel, p.ctx, jobSetID, localJobID);
}

// What the platform says about the result package, asked once.
Json ResultState(const Platform& p, const std::string& jobSetID) {
  // The "exists" key has three values that StatusText tells apart: true (a package is there),
  // false (none now) and null (the question failed, with the reason under "error").
  Json r = Json::object();
  auto replied = Call(p.channel, p.ctx, exchange::kJobSetResults,
                      TaskQueryRequest{jobSetID, std::string(kMainJob)});
  if (!replied) {
    const auto* refusal = replied.error().find<PlatformRefusal>();
    // This one failure is an ordinary answer, so it gives false rather than null and carries no
    // error text.
    if (FailureOf(replied.error()) == ExchangeFailure::kResultNotYet) {
      r["exists"] = false;
      return r;
    }
    r["exists"] = nullptr;
    // An error without a PlatformRefusal inside has no code to show, so its own text is used.
    r["error"] = refusal != nullptr ? refusal->Code + ": " + refusal->Message
                                    : replied.error().text();
    return r;
  }
  const QtxJobData& job = replied->reply.Data.QtxJobData_;
  // Both lists are checked before front() is taken, since either may be empty and front() of an
  // empty vector is undefined.
  const bool hasObject = !job.ResultFiles.empty() && !job.ResultFiles.front().Objects.empty();
  // A reply marked "failed" counts as no result even when it lists an object. This is the spelling
  // of the results reply, in lower case, unlike the "Failed" of sub-task statuses.
  r["exists"] = job.Status != "failed" && hasObject;
  if (hasObject && job.Status != "failed") {
    r["package_id"] = job.ResultFiles.front().Objects.front().PackageID;
  }
  return r;
}

Json SubTask(std::string_view localJobID, const SubTaskInfo& s) {
  Json j = Json::object();
  j["local_job_id"] = localJobID;
  j["status"] = s.Status;
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["cluster_id"] = s.ClusterID;
  j["cluster_name"] = s.ClusterName;
  j["remark"] = s.Remark;
  // Empty times become null, so a reader of the JSON can tell "not yet" from a time without
  // testing for "".
  j["start_time"] = s.StartTime.empty() ? Json(nullptr) : Json(s.StartTime);
  j["end_time"] = s.EndTime.empty() ? Json(nullptr) : Json(s.EndTime);
  return j;
}

// Only a failed main-job query sets *failed and cuts the object short, to "job_set_id" and
// "error". A failed data-return query just leaves that sub-task out, and a failed result query
// shows up as a null "exists".
Json Look(const Platform& client, const std::string& jobSetID, Status* failed) {
  Json out = Json::object();
  out["job_set_id"] = jobSetID;
  auto main = Details(client, jobSetID, kMainJob);
  if (!main) {
    *failed = Fail(main.error());
    out["error"] = main.error().text();
    return out;
  }
  const TaskDetailData& d = main->Data;
  const std::string status = d.SubTaskInfos.empty() ? "" : d.SubTaskInfos.front().Status;
  out["status"] = status.empty() ? Json(nullptr) : Json(status);
  // The platform's note on the main job: why a failed or stopped job set ended.
  const std::string remark = d.SubTaskInfos.empty() ? "" : d.SubTaskInfos.front().Remark;
  out["remark"] = remark.empty() ? Json(nullptr) : Json(remark);
  // The empty test comes first, so "finished" is true only when "status" holds a string. RunStatus
  // relies on that when it reads the status back.
  out["finished"] = !status.empty() && IsCompleted(status);
  out["name"] = d.Name;
  out["start_time"] = d.StartTime.empty() ? Json(nullptr) : Json(d.StartTime);
  out["end_time"] = d.EndTime.empty() ? Json(nullptr) : Json(d.EndTime);
  Json subs = Json::array();
  if (!d.SubTaskInfos.empty()) subs.push_back(SubTask(kMainJob, d.SubTaskInfos.front()));
  // The data-return job is reported when the platform knows it (training job sets).
  if (auto ret = Details(client, jobSetID, kDataReturnJob);
      ret && !ret->Data.SubTaskInfos.empty()) {
    subs.push_back(SubTask(kDataReturnJob, ret->Data.SubTaskInfos.front()));
  }
  out["sub_tasks"] = std::move(subs);
  out["result"] = ResultState(client, jobSetID);
  return out;
}

// The terminal statuses after which no result comes.
bool IsUnsuccessfulEnd(std::string_view status) {
  return status == "Failed" || status == "Stopped";
}

// A missing key and a null both give "", which lets StatusText drop a line with one test. Values
// that are not strings come out as JSON text, for example the number 12 as "12".
std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// The parser writes through the pointers into *o when the command line is parsed, so *o must still
// exist then.
CLI::App* AddStatusCommand(CLI::App& root, StatusOptions* o) {
  CLI::App* cmd = AddCommand(root, "status", "Show a job set's status once",
                             "Show a job set's status, its sub-tasks and whether its result "
                             "exists, once, without waiting");
  cmd->add_option("jobsetid", o->job_set_id, "id of the job set (printed by train)")->required();
  cmd->add_flag("--json", o->json, "print the status as one JSON object");
  return cmd;
}

// Needs a complete object from Look: at() throws when "sub_tasks" or "result" is missing, as in
// the object of a failed look. A main job Running on cluster c1 gives "status: Running", then
// "sub-tasks:" and "  job 1: Running on c1".
std::string StatusText(const Json& j) {
  std::string out = "job set: " + Text(j, "job_set_id") + "\n";
  std::string status = Text(j, "status");
  out += "status: " + (status.empty() ? std::string("(no sub-task yet)") : status) + "\n";
  if (!Text(j, "remark").empty()) out += "reason: " + Text(j, "remark") + "\n";
  if (!Text(j, "start_time").empty()) out += "started: " + Text(j, "start_time") + "\n";
  if (!Text(j, "end_time").empty()) out += "ended: " + Text(j, "end_time") + "\n";
  out += "sub-tasks:";
  const Json& subs = j.at("sub_tasks");
  if (subs.empty()) out += " none yet";
  out += "\n";
  for (const Json& s : subs) {
    out += fmt::format("  job {}: {}", Text(s, "local_job_id"), Text(s, "status"));
    if (!Text(s, "cluster_id").empty()) out += " on " + Text(s, "cluster_id");
    out += "\n";
    // The sub-task's own details, each on an indented line of its own when the platform
    // gives it.
    for (auto [key, label] :
         {std::pair{"cluster_name", "cluster"}, std::pair{"start_time", "started"},
          std::pair{"end_time", "ended"}, std::pair{"remark", "remark"}}) {
      if (!Text(s, key).empty()) out += fmt::format("    {}: {}\n", label, Text(s, key));
    }
  }
  const Json& r = j.at("result");
  // The order of these branches matters: an existing package is reported as ready whatever the
  // status, and only without one does a Failed or Stopped status turn "none yet" into a final
  // "none". A null "exists" falls through to "unknown".
  if (r.at("exists").is_boolean() && r.at("exists").get<bool>()) {
    out += "result: ready (package " + Text(r, "package_id") + ")\n";
  } else if (r.at("exists").is_boolean() && IsUnsuccessfulEnd(status)) {
    // A job set that ended this way makes no result: nothing is still to come.
    out += "result: none (the job set ended " + status + ")\n";
  } else if (r.at("exists").is_boolean()) {
    out += "result: none yet\n";
  } else {
    out += "result: unknown (" + Text(r, "error") + ")\n";
  }
  return out;
}

namespace {

// The settings of the environment and one login on the platform they name, for the looks of
// a read-only command. The settings reader stays open and the context lives until it goes.
class PlatformVisit {
 public:
  // The error of settings that cannot be read (it ends the command with status 1).
  static Result<std::unique_ptr<PlatformVisit>> Open(const CommandEnvironment& env,
                                                     const std::shared_ptr<Reporter>& reporter) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto settings = ReadPlatformSettings(ctx, env, reporter);
    if (!settings) {
      // No PlatformVisit exists yet whose destructor would cancel the context, so it is done here.
      cancel();
      return Fail(settings.error());
    }
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    return std::unique_ptr<PlatformVisit>(
        new PlatformVisit(ctx, cancel, std::move(*settings), reporter));
  }
  // Runs for each opened visit, logged in or not, so an early return after Open needs no clean-up
  // of its own.
  ~PlatformVisit() {
    settings_.reader->Close();
    cancel_();
  }
  // A copy would close the same reader and cancel the same context a second time.
  PlatformVisit(const PlatformVisit&) = delete;
  PlatformVisit& operator=(const PlatformVisit&) = delete;

  // Logs in; on success platform() may be asked.
  Status LogIn() {
    auto channel = LogInForLook(*settings_.api, ctx_, reporter_);
    if (!channel) return Fail(channel.error());
    channel_ = std::move(*channel);
    return Ok();
  }
  // The result refers to channel_ and ctx_ inside this object and is valid only while the visit
  // lives.
  Platform platform() const { return Platform{channel_, ctx_}; }

 private:
  PlatformVisit(ContextPtr ctx, std::function<void()> cancel, PlatformSettings settings,
                std::shared_ptr<Reporter> reporter)
      : ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        settings_(std::move(settings)),
        reporter_(std::move(reporter)) {}

  ContextPtr ctx_;
  std::function<void()> cancel_;
  PlatformSettings settings_;
  std::shared_ptr<Reporter> reporter_;
  PlatformChannel channel_;  // set by LogIn
};

}  // namespace

// A settings error returns at once with nothing printed. A login or query failure is kept in
// `failed` instead, so that with --json the error object still reaches standard output before the
// command fails.
Status RunStatus(const StatusOptions& opts, const CommandEnvironment& env) {
  if (opts.job_set_id.empty()) return Fail("job set id is required");
  // Standard output holds this command's own lines only: the services' reports are left
  // out, but for a warning logged on the error stream (settings from a stale copy).
  const std::shared_ptr<Reporter> reporter = OwnOutputReporter();

  // A Status tests true on success, so `!failed` further down means that the look did fail.
  Status failed = Ok();
  Json look;
  {
    auto visit = PlatformVisit::Open(env, reporter);
    if (!visit) return Fail(visit.error());
    if (Status login = (*visit)->LogIn(); !login) {
      failed = Fail(login.error());
      look = Json::object();
      look["job_set_id"] = opts.job_set_id;
      look["error"] = login.error().text();
    } else {
      look = Look((*visit)->platform(), opts.job_set_id, &failed);
    }
  }
  // The error objects have no "finished" key, so the default keeps a failed look from being
  // recorded as a final status.
  if (look.value("finished", false)) {
    RecordFinalStatus(env, opts.job_set_id, look["status"].get<std::string>(), *reporter);
  }

  if (opts.json) PrintLine(look.dump());
  if (!failed) return Fail(ReportedLookFailure(failed.error()));
  // Reached only after a successful look, when `look` has the keys that StatusText demands.
  if (!opts.json) PrintLine(StatusText(look));
  return Ok();
}

// Element i of the result belongs to jobSetIDs[i]. If the second of three queries fails, the list
// is still three long: status, error, status.
Result<std::vector<Result<std::string>>> MainJobStatuses(
    const std::vector<std::string>& jobSetIDs, const CommandEnvironment& env,
    const std::shared_ptr<Reporter>& reporter) {
  auto visit = PlatformVisit::Open(env, reporter);
  if (!visit) return Fail(visit.error());
  if (Status login = (*visit)->LogIn(); !login) return Fail(login.error());
  std::vector<Result<std::string>> statuses;
  for (const std::string& id : jobSetIDs) {
    auto details = Details((*visit)->platform(), id, kMainJob);
    if (!details) {
      statuses.push_back(Fail(details.error()));
    } else if (details->Data.SubTaskInfos.empty()) {
      // The empty string keeps the place of a job set without sub-tasks, so later elements do not
      // shift.
      statuses.push_back(std::string());
    } else {
      statuses.push_back(details->Data.SubTaskInfos.front().Status);
    }
  }
  return statuses;
}

}  // namespace orvalo
