// The job service of the simulated platform: job-set submission and stop, details along the
// scripted statuses, logs, and the result package of a finished training job set.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "archive_writer.h"
#include "platform_state.h"
#include "base/sha256.h"
#include "shape.h"

namespace orvalo::sim {

namespace fs = std::filesystem;
using namespace platform_internal;

namespace {

// Simulates job sets from time alone: a submission stores the job set with its start time, and
// status, log and result are computed on request from the elapsed time, the scenario's steps,
// recorded advances and a stop. Reached turns these into step start times, on which StatusOf,
// FinishedAt, ResultReady and LogOf build. These helpers take no lock themselves; the request
// handlers call them while holding mu_, which guards the job sets, bindings and packages. The
// first Results request after a job set is ready builds its result package, and later ones reuse
// it. Where both locks are needed, archive_mu_ is taken before mu_.
constexpr const char* kRecordNotFound = "query qtx job: record not found";
// Counts progress lines over the whole log, not per status. It also ends the loop in LogOf when
// the log interval is zero and the time there never moves on.
constexpr size_t kMaxLogLines = 100000;

double ToSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// A wall-clock time as RFC 3339 in UTC, whole seconds.
std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // The text takes 20 characters and a terminator for a four-digit year.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string ObjectListing(const std::vector<StoredObject>& objects) {
  std::string out;
  for (const auto& o : objects) {
    out += fmt::format("  {}  {} bytes  sha256:{}\n", o.path, o.size, o.fileHash);
  }
  return out;
}

// The checksum of a package's listing: sha256 over "path size hash" lines in order.
std::string ListingChecksum(const std::vector<StoredObject>& objects) {
  // The same objects in another order give another checksum. File contents count only through
  // fileHash.
  Sha256 h;
  for (const auto& o : objects) h.Update(fmt::format("{} {} {}\n", o.path, o.size, o.fileHash));
  return h.HexDigest();
}

}  // namespace

// Checks the whole request before it changes any state. A body that cannot be decoded or lacks a
// required part gets status 400; a well-formed request that breaks a rule of the job service gets
// status 200 with the code InvalidArgument, so a client has to look at the code and not only at
// the status.
SimReply Platform::Submit(const SimRequest& req, int64_t user_id) {
  auto j = ParseBody(req);
  if (!j) return FailureReply("submit", 400, Json(), j.error().text());
  auto body = DecodeStrict<SubmitRequest>(*j);
  if (!body) return FailureReply("submit", 400, Json(), body.error().text());
  auto refuse = [&](const std::string& msg) {
    return FailureReply("submit", 200, "InvalidArgument", msg);
  };
  const auto& jobs = body->jobSetInfo.jobs;
  if (jobs.empty()) return FailureReply("submit", 400, Json(), "jobSetInfo.jobs: no job");
  if (body->userID != user_id) {
    return refuse(fmt::format("userID {} is not the logged-in user {}", body->userID, user_id));
  }
  const JobSpec& main = jobs[0];
  const bool inference = main.type == "QTX_Inference";
  if (main.type != "AI" && !inference) {
    return refuse("jobs[0].type: unsupported job type \"" + main.type + "\"");
  }
  if (main.localJobID != "1") return refuse("jobs[0].localJobID: the main job must be \"1\"");
  if (main.name.empty()) return refuse("jobs[0].name: a job needs a name");
  if (!main.jobSetID.empty()) return refuse("jobs[0].jobSetID: a new job set has no id yet");
  if (!main.files) return FailureReply("submit", 400, Json(), "jobSetInfo.jobs[0].files: missing");
  if (!main.jobResources) {
    return FailureReply("submit", 400, Json(), "jobSetInfo.jobs[0].jobResources: missing");
  }
  // The two types have opposite shapes: inference is a single create-only job, while training is a
  // main job "1" that runs, followed by a data-return job "4" that points back at it.
  if (inference) {
    if (jobs.size() != 1) return refuse("an inference job set has exactly one job");
    if (!main.onlyCreate) return refuse("jobs[0].onlyCreate: an inference job must be create-only");
  } else {
    if (main.onlyCreate)
      return refuse("jobs[0].onlyCreate: a training job runs, it is not create-only");
    if (jobs.size() != 2)
      return refuse("a training job set has the main job and a data-return job");
    const JobSpec& ret = jobs[1];
    if (ret.localJobID != "4" || ret.type != "DataReturn") {
      return refuse("jobs[1]: expected the data-return job \"4\" of type DataReturn");
    }
    if (ret.targetJob.size() != 1 || ret.targetJob[0].targetJobID != "1") {
      return refuse("jobs[1].targetJob: must name the main job \"1\"");
    }
    if (ret.files || ret.jobResources || !ret.name.empty()) {
      return refuse("jobs[1]: a data-return job carries no name, files or resources");
    }
  }
  const JobResourcesSpec& res = *main.jobResources;
  if (res.scheduleStrategy.empty())
    return refuse("jobResources.scheduleStrategy: missing strategy");
  if (res.clusters.size() != 1)
    return refuse("jobResources.clusters: expected exactly one cluster");
  const JobCluster& cl = res.clusters[0];
  if (!FindCluster(cl.clusterID))
    return refuse("jobResources.clusters[0].clusterID: no cluster " + cl.clusterID);
  const JobFilesSpec& files = *main.files;
  if (files.image.type != "Image" || files.image.imageID <= 0) {
    return refuse("files.image: expected type \"Image\" and an image id > 0");
  }
  if (cl.code.type != "Binding") return refuse("clusters[0].code.type: expected \"Binding\"");
  auto js = std::make_shared<JobSet>();
  // The lock is held to the end of the method, so the bindings that pass the checks below are
  // still the same when the job set is stored with them.
  std::lock_guard<std::mutex> lock(mu_);
  // Returns the refusal text, or nothing if the reference is acceptable. The caller must hold mu_,
  // since this reads bindings_.
  auto check_binding = [&](const FileBindingRef& ref, const char* where, const char* kind,
                           bool required) -> std::optional<std::string> {
    if (ref.type != "Binding") return std::string(where) + ".type: expected \"Binding\"";
    // Id 0 stands for "no binding", which is fine only where the binding is optional.
    if (ref.bindingID == 0) {
      if (required) return std::string(where) + ".bindingID: a " + kind + " binding is required";
      return std::nullopt;
    }
    auto it = bindings_.find(ref.bindingID);
    // Another user's binding gets the same answer as one that does not exist.
    if (it == bindings_.end() || it->second->user_id != user_id) {
      return fmt::format("{}.bindingID: no binding {}", where, ref.bindingID);
    }
    if (it->second->kind != kind) {
      return fmt::format("{}.bindingID: binding {} is a {} binding, not a {} binding", where,
                         ref.bindingID, it->second->kind, kind);
    }
    return std::nullopt;
  };
  // Code is needed by both types, the dataset only by training and the model only by inference;
  // the sub-model is optional for both. A training request with model binding 0 therefore passes,
  // but one with dataset binding 0 is refused.
  if (auto e = check_binding(cl.code, "clusters[0].code", "code", true)) return refuse(*e);
  if (auto e = check_binding(files.dataset, "files.dataset", "dataset", !inference))
    return refuse(*e);
  if (auto e = check_binding(files.model, "files.model", "model", inference)) return refuse(*e);
  if (auto e = check_binding(files.sub_model, "files.sub_model", "model", false)) return refuse(*e);
  // The index operator cannot insert an empty entry here, because the required check on the code
  // binding has already found this id.
  const Binding& code = *bindings_[cl.code.bindingID];
  if (code.cluster_id != cl.clusterID) {
    return refuse(fmt::format("code binding {} was made for cluster {}, the job runs on {}",
                              code.id, code.cluster_id, cl.clusterID));
  }
  auto pkg = packages_.find(code.package_id);
  // The start command is the path of the object the code binding names as its bootstrap. If the
  // package or the object is not found, the command stays empty and the log shows "(none)".
  if (pkg != packages_.end()) {
    for (const auto& o : pkg->second->objects) {
      if (o.objectID == code.bootstrap_object) js->start_command = o.path;
    }
  }
  // The id is drawn after the last check, so a refused request uses up no number.
  js->id = std::to_string(next_job_set_++);
  js->inference = inference;
  js->user_id = user_id;
  js->name = main.name;
  js->type = main.type;
  js->cluster_id = cl.clusterID;
  js->image_id = files.image.imageID;
  js->envs = cl.runtime.envs;
  js->params = cl.runtime.params;
  js->resources = cl.resources;
  // Kept as the JSON the client sent, because Results hands it back in its reply. The checks above
  // have made sure that the first job and its jobResources exist.
  js->job_resources = (*j)["jobSetInfo"]["jobs"][0]["jobResources"];
  js->code_binding = cl.code.bindingID;
  js->dataset_binding = files.dataset.bindingID;
  js->model_binding = files.model.bindingID;
  js->sub_model_binding = files.sub_model.bindingID;
  // This clock reading is the zero point for all step times of the job set; submitted_at is the
  // text that the details show.
  js->submitted = clock_->Now();
  js->submitted_at = DateTimeNow();
  job_sets_[js->id] = js;
  Json record = Json::object();
  record["jobSetID"] = js->id;
  record["request"] = *j;
  Persist(opts_.state_dir / "jobsets" / (js->id + ".json"), record);
  SubmitReply reply;
  reply.code = "OK";
  reply.data.jobSetID = js->id;
  SimReply r = JsonReply(reply);
  r.note = fmt::format("{} job set {}", inference ? "inference" : "training", js->id);
  return r;
}

// Takes the same body type as Submit, but with a single job that names an existing job set.
// Stopping only records a time; the status, log and result methods draw their conclusions from it
// when they are next asked.
SimReply Platform::Stop(const SimRequest& req, int64_t user_id) {
  auto j = ParseBody(req);
  if (!j) return FailureReply("stop", 400, Json(), j.error().text());
  auto body = DecodeStrict<SubmitRequest>(*j);
  if (!body) return FailureReply("stop", 400, Json(), body.error().text());
  const auto& jobs = body->jobSetInfo.jobs;
  if (jobs.size() != 1) return FailureReply("stop", 400, Json(), "a stop request has one job");
  const JobSpec& job = jobs[0];
  if (job.files || job.jobResources || !job.name.empty() || !job.targetJob.empty() ||
      job.onlyCreate) {
    return FailureReply(
        "stop", 400, Json(),
        "jobSetInfo.jobs[0]: a stop job carries only localJobID, type and jobSetID");
  }
  auto refuse = [&](const std::string& msg) {
    return FailureReply("stop", 200, "InvalidArgument", msg);
  };
  if (body->userID != user_id) {
    return refuse(fmt::format("userID {} is not the logged-in user {}", body->userID, user_id));
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = job_sets_.find(job.jobSetID);
  if (it == job_sets_.end() || it->second->user_id != user_id) {
    return refuse("no job set \"" + job.jobSetID + "\"");
  }
  if (job.localJobID != "1")
    return refuse("job set " + job.jobSetID + " has no job " + job.localJobID);
  // The first stop counts: after stops at +40 s and +60 s the job set is still stopped at +40 s,
  // and the second request is answered with OK as well.
  if (!it->second->stopped) it->second->stopped = clock_->Now();
  SubmitReply reply;
  reply.code = "OK";
  reply.data.jobSetID = job.jobSetID;
  reply.data.message = "stopped";
  SimReply r = JsonReply(reply);
  r.note = "stopped job set " + job.jobSetID;
  return r;
}

// The indexes in js.advanced and the length of Reached's result both refer to this list, so code
// that combines them must get the steps from here.
const std::vector<StatusStep>& Platform::StepsOf(const JobSet& js) const {
  return js.inference ? opts_.scenario.inference_statuses : opts_.scenario.statuses;
}

// Returns the start of each step entered by the given time, as offsets from submission; the last
// entry belongs to the current step. With steps of 10 s and 20 s before a final one, +15 s gives
// {0, 10} and +30 s gives {0, 10, 30}. A stop is not considered here, so callers have to handle
// it.
std::vector<Duration> Platform::Reached(const JobSet& js, Clock::TimePoint at) const {
  const auto& steps = StepsOf(js);
  const Duration elapsed = at - js.submitted;
  // The first step starts at submission, so the result is never empty and callers may use its size
  // minus one as an index.
  std::vector<Duration> starts = {Duration{0}};
  // The last step has no end, so its own duration is not read. Writing the bound as i + 1 also
  // avoids an unsigned underflow for an empty list.
  for (size_t i = 0; i + 1 < steps.size(); i++) {
    Duration end;
    // A recorded advance replaces the scripted end, and later steps count from it. If a 60 s step
    // is advanced at +5 s, a following 10 s step ends at +15 s.
    if (auto a = js.advanced.find(i); a != js.advanced.end()) {
      end = a->second - js.submitted;
    } else if (steps[i].held()) {
      break;  // waits for an advance
    } else {
      end = starts.back() + Seconds(steps[i].seconds);
    }
    // A step that starts exactly now counts as reached, so a step of zero length is passed at
    // once.
    if (end > elapsed) break;
    starts.push_back(end);
  }
  return starts;
}

// A job set finishes when it enters its last step, not when that step's duration is over. The
// answer ignores a stop, so it can name a time after the job set was stopped.
std::optional<Clock::TimePoint> Platform::FinishedAt(const JobSet& js, Clock::TimePoint now) const {
  std::vector<Duration> starts = Reached(js, now);
  if (starts.size() < StepsOf(js).size()) return std::nullopt;
  return js.submitted + starts.back();
}

// A stop that has taken effect hides the scripted status, even if the last step had been reached
// before.
std::string Platform::StatusOf(const JobSet& js, Clock::TimePoint now) const {
  if (js.stopped && *js.stopped <= now) return "Stopped";
  return StepsOf(js)[Reached(js, now).size() - 1].status;
}

// Tells whether Results may hand out a package: only for training whose script ends in a success
// status, and only once the delay after the finish has passed. With a finish at +100 s and a delay
// of 5 s, the result is there from +105 s.
bool Platform::ResultReady(const JobSet& js, Clock::TimePoint now) const {
  if (js.inference) return false;
  const std::string& final_status = opts_.scenario.statuses.back().status;
  if (final_status != "Completed" && final_status != "Succeed") return false;
  std::optional<Clock::TimePoint> done = FinishedAt(js, now);
  if (!done) return false;
  // FinishedAt does not know about the stop, so it is compared here. A stop at +90 s before a
  // finish at +100 s loses the result for good; a stop at +100 s or later leaves it.
  if (js.stopped && *js.stopped < *done) return false;
  return now >= *done + Seconds(opts_.scenario.result_delay_seconds);
}

// Ends the current status at once, whether it is held or still has scripted time left. Errors are
// a plain JSON object with an "error" field: 404 for an unknown job set, 409 for one that cannot
// move on.
SimReply Platform::Advance(const std::string& job_set_id) {
  auto refuse = [](int status, const std::string& why) {
    SimReply r;
    r.status = status;
    r.body = Json{{"error", why}}.dump();
    r.note = why;
    return r;
  };
  std::lock_guard<std::mutex> lock(mu_);
  auto it = job_sets_.find(job_set_id);
  if (it == job_sets_.end()) return refuse(404, "no job set \"" + job_set_id + "\"");
  JobSet& js = *it->second;
  const auto now = clock_->Now();
  if (js.stopped && *js.stopped <= now) {
    return refuse(409, "job set " + js.id + " was stopped");
  }
  const auto& steps = StepsOf(js);
  // Taken before the advance is recorded, because the reply reports this step as "from".
  const size_t current = Reached(js, now).size() - 1;
  if (current + 1 == steps.size()) {
    return refuse(409, "job set " + js.id + " is in its last status " + steps[current].status);
  }
  // Reached reads this entry as the end of the step. As the end equals the present time, the next
  // step is entered immediately.
  js.advanced[current] = now;
  // The next status may last no time at all: say where the job set is now.
  const std::string status = StatusOf(js, now);
  SimReply r;
  r.body = Json{{"jobSetID", js.id}, {"from", steps[current].status}, {"status", status}}.dump();
  r.note = fmt::format("job set {}: {} -> {}", js.id, steps[current].status, status);
  return r;
}

// The prefix loses its leading slash because it is joined directly to base_url, which therefore
// has to end in one. Infer takes the id back from the rest of the path.
std::string Platform::InferURL(const std::string& job_set_id) const {
  return opts_.base_url + std::string(kInferPrefix).substr(1) + job_set_id;
}

// Builds the complete log text on each call instead of storing lines, so the same moment always
// gives the same log.
std::string Platform::LogOf(const JobSet& js, Clock::TimePoint now) const {
  const auto& steps = StepsOf(js);
  Duration elapsed = now - js.submitted;
  // Without a stop this is the largest duration, so the minimum below falls on the elapsed time.
  Duration stop_at = Duration::max();
  if (js.stopped) stop_at = *js.stopped - js.submitted;
  Duration horizon = std::min(elapsed, stop_at);
  // Asking for the steps at the horizon keeps later ones out of the log. For a job set stopped at
  // +40 s and read at +100 s, nothing that the script starts after +40 s appears.
  const std::vector<Duration> starts = Reached(js, js.submitted + horizon);
  std::string out;
  out += fmt::format("[sim] job set {} accepted: {} ({}) on cluster {}\n", js.id, js.name, js.type,
                     js.cluster_id);
  out += fmt::format("[sim] image {}, start command {}\n", js.image_id,
                     js.start_command.empty() ? "(none)" : js.start_command);
  std::string args;
  for (const auto& [k, v] : js.envs) args += " " + k + "=" + v;
  out += "[sim] run arguments:" + (args.empty() ? std::string(" (none)") : args) + "\n";
  const Duration interval = Seconds(opts_.scenario.log_interval_seconds);
  size_t lines = 0;
  int64_t step = 0;
  for (size_t i = 0; i < starts.size(); i++) {
    // The current status has no end yet: its lines reach up to the horizon.
    const Duration start = starts[i];
    const Duration end = i + 1 < starts.size() ? starts[i + 1] : Duration::max();
    out += fmt::format("[sim] +{:.1f}s status {}\n", ToSeconds(start), steps[i].status);
    if (steps[i].status == "Running") {
      // The first progress line comes one interval after the status starts, and a line due exactly
      // at its end is still written. Running from +10 s to +40 s with an interval of 10 s gives
      // lines at +20 s, +30 s and +40 s.
      for (Duration t = start + interval; t <= horizon && t <= end; t += interval) {
        if (++lines > kMaxLogLines) {
          out += "[sim] (further progress lines left out)\n";
          break;
        }
        ++step;
        // The loss is made up from the step number and falls steadily: 1.7391 at step 1 and 0.5000
        // at step 20. The number carries on if Running occurs more than once in the script.
        out += fmt::format("step {}: loss={:.4f} (+{:.1f}s)\n", step, 2.0 / (1.0 + 0.15 * step),
                           ToSeconds(t));
      }
      // The break above leaves only the inner loop. This one also drops the statuses that would
      // follow, while a stop line can still be added.
      if (lines > kMaxLogLines) break;
    }
  }
  if (js.stopped && stop_at <= elapsed) {
    out += fmt::format("[sim] +{:.1f}s stopped on request\n", ToSeconds(stop_at));
  }
  return out;
}

namespace {

struct JobQuery {
  std::string job_set_id;
  std::string local_job_id;
};

// Details and Logs both need the two ids; a missing one and an empty one are treated the same.
std::optional<JobQuery> QueryOf(const SimRequest& req) {
  auto a = req.query.find("jobSetID");
  auto b = req.query.find("localJobID");
  if (a == req.query.end() || b == req.query.end() || a->second.empty() || b->second.empty()) {
    return std::nullopt;
  }
  return JobQuery{a->second, b->second};
}

}  // namespace

// Answers for inference and training in different reply types, so the inference branch returns
// early. For training, job "1" shows the scripted status and job "4" one derived from it.
SimReply Platform::Details(const SimRequest& req, int64_t user_id) {
  auto q = QueryOf(req);
  if (!q) return FailureReply("details", 400, Json(), "jobSetID and localJobID are required");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = job_sets_.find(q->job_set_id);
  if (it == job_sets_.end() || it->second->user_id != user_id) {
    return FailureReply("details", 200, "NotFound", "no job set \"" + q->job_set_id + "\"");
  }
  const JobSet& js = *it->second;
  const auto now = clock_->Now();
  const std::string status = StatusOf(js, now);
  // May be null, in which case the reply has an empty cluster name and no cluster entry.
  const ClusterEntry* cluster = FindCluster(js.cluster_id);
  SubTask sub;
  sub.id = js.id + "-" + q->local_job_id;
  sub.name = js.name;
  sub.clusterId = js.cluster_id;
  sub.clusterName = cluster ? cluster->name : "";
  sub.workDir = "/sim/work/" + js.id;
  sub.status = status;
  if (auto b = bindings_.find(js.code_binding); b != bindings_.end()) sub.appName = b->second->name;
  if (js.inference) {
    if (q->local_job_id != "1") {
      return FailureReply("details", 200, "NotFound",
                          "job set " + js.id + " has no job " + q->local_job_id);
    }
    InferenceDetailsReply reply;
    reply.code = "OK";
    reply.data.type = js.type;
    InferenceInstance& in = reply.data.instance;
    in.InstanceName = js.name;
    in.InstanceId = "inst-" + js.id;
    in.ModelName = fmt::format("model-binding-{}", js.model_binding);
    in.ModelType = "image_classification";
    in.InferCard = "sim-card";
    // A stopped instance has no address. In other statuses the address is shown even though Infer
    // answers only while the instance is Running.
    in.InferUrl = status == "Stopped" ? "" : InferURL(js.id);
    in.ClusterName = sub.clusterName;
    in.ClusterType = "sim";
    in.Status = status;
    in.CreatedTime = js.submitted_at.text;
    sub.inferUrl = in.InferUrl;
    reply.data.subTaskInfos.push_back(sub);
    SimReply r = JsonReply(reply);
    r.note = "status " + status;
    return r;
  }
  if (q->local_job_id == "4") {
    // The data-return job follows the main job once that has ended.
    const auto& steps = opts_.scenario.statuses;
    bool ended = status == "Stopped" || FinishedAt(js, now).has_value();
    // With a finish at +100 s and a result delay of 5 s, the data return is Waiting before +100 s,
    // Running until +105 s and Completed from then on.
    sub.status = !ended ? "Waiting" : ResultReady(js, now) ? "Completed" : "Running";
    // This overrides the line above: after a stop there is no data return to show, even if a
    // result was ready, and a script that ends in another status than success produces none.
    if (status == "Stopped" ||
        (ended && steps.back().status != "Completed" && steps.back().status != "Succeed")) {
      sub.status = "Cancelled";
    }
  } else if (q->local_job_id != "1") {
    return FailureReply("details", 200, "NotFound",
                        "job set " + js.id + " has no job " + q->local_job_id);
  } else if (!js.stopped || *js.stopped > now) {
    // The remark belongs to the scripted step, so it is left out once a stop has replaced that
    // step's status.
    sub.remark = StepsOf(js)[Reached(js, now).size() - 1].remark;
  }
  DetailsReply reply;
  reply.code = "OK";
  reply.data.name = js.name;
  reply.data.description = "simulated job set";
  reply.data.startTime = js.submitted_at.text;
  const std::optional<Clock::TimePoint> finished = FinishedAt(js, now);
  if (js.stopped || finished) {
    // The job set has ended: its end is the stop or the start of the last status.
    auto end_at = js.stopped ? *js.stopped : *finished;
    // The end is a reading of clock_, not a calendar time. Its age is subtracted from the present
    // wall-clock time, so an end 30 s ago on clock_ is shown as 30 s before now.
    auto wall = std::chrono::system_clock::now() -
                std::chrono::duration_cast<std::chrono::system_clock::duration>(now - end_at);
    reply.data.endTime = RFC3339(wall);
  }
  sub.startTime = reply.data.startTime;
  sub.endTime = reply.data.endTime;
  reply.data.strategy = 1;
  reply.data.synergyStatus = 0;
  if (cluster) reply.data.clusterInfos.push_back(*cluster);
  reply.data.taskTypeDict = js.type;
  reply.data.adapterTypeDict = "sim";
  // For the first seconds after submission the sub-task list can be empty, as the scenario sets.
  // With a setting of 0 the sub-task is there from the start.
  if (now - js.submitted >= Seconds(opts_.scenario.empty_subtasks_seconds)) {
    reply.data.subTaskInfos.push_back(sub);
  }
  SimReply r = JsonReply(reply);
  r.note = reply.data.subTaskInfos.empty() ? "no sub-task yet" : "status " + sub.status;
  return r;
}

SimReply Platform::Logs(const SimRequest& req, int64_t user_id) {
  auto q = QueryOf(req);
  if (!q) return FailureReply("logs", 400, Json(), "jobSetID and localJobID are required");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = job_sets_.find(q->job_set_id);
  if (it == job_sets_.end() || it->second->user_id != user_id) {
    return FailureReply("logs", 200, "NotFound", "no job set \"" + q->job_set_id + "\"");
  }
  // Only the main job has a log; the check comes after the owner check, so it reveals nothing
  // about another user's job set.
  if (q->local_job_id != "1") {
    return FailureReply("logs", 200, "NotFound", "job " + q->local_job_id + " keeps no log");
  }
  LogReply reply;
  reply.code = "OK";
  reply.data = LogOf(*it->second, clock_->Now());
  SimReply r = JsonReply(reply);
  r.note = fmt::format("{} bytes", reply.data.size());
  return r;
}

// Works in three stages: it copies what it needs under mu_, writes the files without that lock,
// and takes it again to publish the package. Holding archive_mu_ throughout keeps two requests
// from building the same result twice. The job set must exist, because at() throws for an unknown
// id, and the caller must not hold mu_.
Result<int64_t> Platform::MakeResultPackage(const std::string& job_set_id) {
  std::lock_guard<std::mutex> build(archive_mu_);
  std::shared_ptr<JobSet> js;
  std::shared_ptr<Package> code, dataset, model;
  std::string log;
  int64_t package_id = 0, first_object = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    js = job_sets_.at(job_set_id);
    // A request that waited for another build finds the finished package here.
    if (js->result_package != 0) return js->result_package;
    // Gives null when there is no such binding or its package is not found; the summary then says
    // "none". The shared pointer keeps a package alive after mu_ is released.
    auto pkg_of = [&](int64_t binding) -> std::shared_ptr<Package> {
      auto b = bindings_.find(binding);
      if (b == bindings_.end()) return nullptr;
      auto p = packages_.find(b->second->package_id);
      return p == packages_.end() ? nullptr : p->second;
    };
    code = pkg_of(js->code_binding);
    dataset = pkg_of(js->dataset_binding);
    model = pkg_of(js->model_binding);
    // The log is fixed at this moment and becomes train.log in the package.
    log = LogOf(*js, clock_->Now());
    package_id = next_package_++;
    first_object = next_object_;
    // Reserves one object id for each of the three files below, so a further file needs a larger
    // step. Starting at 50, the files get 50, 51 and 52, and the next object elsewhere gets 53.
    next_object_ += 3;
  }
  std::string summary;
  summary += "orvalo-sim result\n";
  summary += fmt::format("job set: {}\njob name: {}\ntask type: {}\n", js->id, js->name, js->type);
  summary += fmt::format("cluster: {}\nimage: {}\nstart command: {}\n", js->cluster_id,
                         js->image_id, js->start_command);
  summary += "run arguments:\n";
  for (const auto& [k, v] : js->envs) summary += fmt::format("  {}={}\n", k, v);
  summary += "resources:\n";
  for (const auto& r : js->resources) {
    summary += fmt::format("  type={} name={} availableValue={} number={}\n", r.type, r.name,
                           r.availableValue, r.number);
  }
  // Appends to summary, so the calls must come before the file list below, which copies the text.
  auto describe = [&](const char* what, int64_t binding, const std::shared_ptr<Package>& p) {
    if (!p) {
      summary += fmt::format("{}: none\n", what);
      return;
    }
    summary += fmt::format("{}: binding {}, package {} \"{}\", {} files, listing sha256:{}\n", what,
                           binding, p->info.packageID, p->info.name, p->objects.size(),
                           ListingChecksum(p->objects));
    summary += ObjectListing(p->objects);
  };
  describe("code", js->code_binding, code);
  describe("dataset", js->dataset_binding, dataset);
  describe("model", js->model_binding, model);

  Json args = Json::object();
  args["envs"] = js->envs;
  args["params"] = js->params;
  args["startCommand"] = js->start_command;
  args["imageID"] = js->image_id;

  const std::vector<std::pair<std::string, std::string>> files = {
      {"result/summary.txt", summary},
      {"result/args.json", args.dump(2) + "\n"},
      {"result/train.log", log},
  };
  const fs::path dir = opts_.state_dir / "packages" / std::to_string(package_id);
  auto pkg = std::make_shared<Package>();
  const DateTime now = DateTimeNow();
  pkg->info = PackageInfo{package_id, "result-" + js->id, buckets_.result, now, "Normal"};
  pkg->user_id = js->user_id;
  pkg->kind = "result";
  pkg->dir = dir;
  for (size_t i = 0; i < files.size(); i++) {
    fs::path dest = dir / "files" / files[i].first;
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    Status st = WriteFile(dest, files[i].second);
    // Nothing has been published yet, so result_package stays 0 and the next request tries again
    // with new ids. The ids drawn for this attempt are not used again.
    if (!st) return Fail(st.error());
    pkg->objects.push_back(NewStoredObject(first_object + static_cast<int64_t>(i), package_id,
                                           files[i].first, files[i].second, now));
  }
  UploadData data{pkg->info, pkg->objects, {}};
  Persist(dir / "package.json", ToJson(data));
  // Publishing comes last, so other requests find the package only when its files and object list
  // are complete.
  std::lock_guard<std::mutex> lock(mu_);
  packages_[package_id] = pkg;
  js->result_package = package_id;
  return package_id;
}

// Checks readiness, has the package built or looked up, and then describes it together with the
// inputs of the job set.
SimReply Platform::Results(const SimRequest& req, int64_t user_id) {
  auto j = ParseBody(req);
  if (!j) return FailureReply("results", 400, Json(), j.error().text());
  auto body = DecodeStrict<ResultsRequest>(*j);
  if (!body) return FailureReply("results", 400, Json(), body.error().text());
  bool ready = false;
  {
    // This lock ends with its block because MakeResultPackage locks mu_ itself, and a std::mutex
    // must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = job_sets_.find(body->jobSetID);
    if (it != job_sets_.end() && it->second->user_id == user_id && body->localJobID == "1") {
      ready = ResultReady(*it->second, clock_->Now());
    }
  }
  // An unknown job set, another user's, a job other than "1" and a result that is not ready all
  // get this one answer.
  if (!ready) {
    SimReply r = FailureReply("results", 200, "NotFound", kRecordNotFound);
    r.note = "no result yet";
    return r;
  }
  auto package_id = MakeResultPackage(body->jobSetID);
  if (!package_id) {
    return FailureReply("results", 500, Json(), package_id.error().text());
  }
  std::lock_guard<std::mutex> lock(mu_);
  const JobSet& js = *job_sets_.at(body->jobSetID);
  const Package& result = *packages_.at(*package_id);
  // Uses the first storage of the scenario, or 0 if it lists none.
  auto storages = [&](const std::string& cluster) {
    return std::vector<ClusterStorage>{ClusterStorage{
        cluster, opts_.scenario.storages.empty() ? 0 : opts_.scenario.storages[0], ""}};
  };
  // Nothing is returned for a binding that is not found, so an input the job set did not use
  // leaves its list empty.
  auto distribute = [&](int64_t binding) -> std::optional<DataDistribute> {
    auto b = bindings_.find(binding);
    if (b == bindings_.end()) return std::nullopt;
    return DataDistribute{b->second->name, b->second->package_id, storages(js.cluster_id)};
  };
  ResultsReply reply;
  reply.code = "OK";
  QtxJob& q = reply.data.qtxJobData;
  q.taskID = js.id + "-1";
  // This status comes straight from the scenario and need not match what Details reports.
  q.status = opts_.scenario.result_status;
  q.jobSubmitInfo.type = js.type;
  q.jobSubmitInfo.info.name = js.name;
  q.jobSubmitInfo.info.description = "simulated job set";
  q.jobSubmitInfo.info.jobResources = js.job_resources;
  DataDistributes& dd = q.jobSubmitInfo.info.dataDistributes;
  if (auto d = distribute(js.dataset_binding)) dd.dataset.push_back(*d);
  if (auto d = distribute(js.model_binding)) dd.model.push_back(*d);
  if (auto d = distribute(js.code_binding)) {
    dd.code.push_back(
        CodeDistribute{d->dataName, d->packageID, "/sim/work/" + js.id + "/output", d->clusters});
  }
  // An image has no package in this reply, so its package id is 0.
  dd.image.push_back(
      DataDistribute{fmt::format("image-{}", js.image_id), 0, storages(js.cluster_id)});
  q.resultFiles.push_back(ResultFileSet{js.cluster_id, result.objects});
  SimReply r = JsonReply(reply);
  r.note = fmt::format("result package {}", result.info.packageID);
  return r;
}

}  // namespace orvalo::sim
