/*
 * Builds the replies for metrics scrapes and readiness checks while keeping a slow database from
 * holding up the caller. Database work runs on detached threads that share a mutex-guarded state
 * with their callers. BoundedProbe makes callers wait a limited time for a check's result, whereas
 * TaskGauges hands out its last reading and starts another once that one has aged. MetricsReply
 * renders such a reading as text, and ReadyReply turns the probes into a 200 or 503.
 */
#include "router/observe.h"

#include <fmt/format.h>

#include <array>
#include <thread>

#include "base/build_info.h"
#include "base/metrics.h"
#include "base/output.h"
#include "models/record.h"

namespace orvalo {
namespace {

void AppendBuildInfo(std::string& out) {
  const BuildInfo& b = GetBuildInfo();
  out +=
      "# HELP orvalo_build_info The running program's version, commit and build type (always "
      "1).\n"
      "# TYPE orvalo_build_info gauge\n";
  out += fmt::format("orvalo_build_info{{version=\"{}\",commit=\"{}\",build_type=\"{}\"}} 1\n",
                     PrometheusLabelValue(b.version), PrometheusLabelValue(b.commit),
                     PrometheusLabelValue(b.buildType));
}

void AppendPlatform(std::string& out) {
  PlatformExchangeCounts c = PlatformExchanges();
  out +=
      "# HELP orvalo_platform_requests_total Exchanges with the platform, by outcome.\n"
      "# TYPE orvalo_platform_requests_total counter\n";
  out += fmt::format("orvalo_platform_requests_total{{outcome=\"ok\"}} {}\n", c.ok);
  out += fmt::format("orvalo_platform_requests_total{{outcome=\"http_error\"}} {}\n", c.httpError);
  out += fmt::format("orvalo_platform_requests_total{{outcome=\"transport_error\"}} {}\n",
                     c.transportError);
}

// Null gauges (no database) print nothing. A missing or failed reading prints just the error gauge
// at 1, and a good one prints the series with the error gauge at 0.
void AppendAsyncTasks(std::string& out, TaskGauges* gauges, const ContextPtr& ctx) {
  if (gauges == nullptr) return;
  std::shared_ptr<const TaskGauges::Reading> reading = gauges->Last(ctx);
  const bool counted = reading && reading->counts;
  if (counted) {
    // Works on a copy because the reading is const and shared with other scrapes. try_emplace
    // keeps counts already there, so {PENDING: 3} still prints 3 while absent known statuses print
    // 0.
    std::map<std::string, int64_t> all = *reading->counts;
    for (const char* s : kAsyncTaskStatuses) all.try_emplace(s, 0);
    out +=
        "# HELP orvalo_async_tasks Asynchronous inference tasks in the shared database, by "
        "status; every replica on that database reports the same values, so aggregate "
        "replicas with max, not sum.\n"
        "# TYPE orvalo_async_tasks gauge\n";
    for (const auto& [status, n] : all) {
      out +=
          fmt::format("orvalo_async_tasks{{status=\"{}\"}} {}\n", PrometheusLabelValue(status), n);
    }
  }
  // Left out when it cannot be read, and the error gauge below then says the read failed.
  bool readFailed = !counted;
  // An empty optional means the age was not asked for, which is no failure; an optional holding an
  // error is one.
  if (counted && reading->oldestPending) {
    if (*reading->oldestPending) {
      out +=
          "# HELP orvalo_async_task_oldest_pending_age_seconds How long the oldest PENDING "
          "asynchronous task has waited (0 when none is pending); every replica on the "
          "database reports the same value, so aggregate replicas with max.\n"
          "# TYPE orvalo_async_task_oldest_pending_age_seconds gauge\n";
      out += fmt::format("orvalo_async_task_oldest_pending_age_seconds {}\n",
                         **reading->oldestPending);
    } else {
      readFailed = true;
    }
  }
  out +=
      "# HELP orvalo_async_tasks_read_error 1 when the last reading of the asynchronous "
      "task counts from the database failed, else 0.\n"
      "# TYPE orvalo_async_tasks_read_error gauge\n";
  out += fmt::format("orvalo_async_tasks_read_error {}\n", readFailed ? 1 : 0);
}

// One reading of the task gauges, logging what failed.
TaskGauges::Reading ReadGauges(
    const std::function<Result<std::map<std::string, int64_t>>(const ContextPtr&)>& counts,
    const std::function<Result<int64_t>(const ContextPtr&)>& oldest) {
  TaskGauges::Reading r;
  // A background context keeps the reading independent of the scrape that triggered it, since
  // later scrapes use its result too.
  const ContextPtr bg = Context::Background();
  r.counts = counts(bg);
  if (!r.counts) {
    Logf("metrics: reading the asynchronous task counts failed: {}", r.counts.error().text());
    return r;
  }
  if (oldest) {
    r.oldestPending = oldest(bg);
    if (!*r.oldestPending) {
      Logf("metrics: reading the age of the oldest pending task failed: {}",
           r.oldestPending->error().text());
    }
  }
  return r;
}

HTTPReply NotReady(const std::string& reason) {
  Json data = Json::object();
  data["status"] = "NOT_READY";
  Response resp{503, reason, std::move(data)};
  return HTTPReply{503, kJSONContentType, ToJsonText(resp), resp.Code};
}

}  // namespace

// Callers join the check in progress or start one, then wait until its number is finished, their
// context ends or the limit passes.
Status BoundedProbe::Check(const ContextPtr& ctx) {
  std::unique_lock lk(state_->mu);
  if (!state_->running) {
    // One check at a time: callers arriving while one runs wait for its result.
    state_->running = true;
    state_->started++;
    try {
      // The thread owns copies of the state pointer and the probe because it may outlive this
      // object after a timeout. The probe runs without the lock, so others can join or give up
      // meanwhile.
      std::thread([state = state_, probe = probe_] {
        Status result = probe(Context::Background());
        std::lock_guard done(state->mu);
        state->running = false;
        state->finished = state->started;
        state->last = std::move(result);
        state->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      // Clearing running lets the next caller try again. The number already taken is simply
      // skipped: if check 5 failed to start, the next one is 6 and sets finished to 6.
      state_->running = false;
      return Fail(std::string("cannot start the check: ") + e.what());
    }
  }
  // A caller that joins check 3 waits for finished to reach 3, so the result of check 2 still in
  // last is not mistaken for its answer.
  const uint64_t mine = state_->started;
  const auto deadline = clock_.Now() + limit_;
  while (state_->finished < mine) {
    if (ctx && ctx->Done()) return Fail(ctx->Err());
    const auto now = clock_.Now();
    // running stays set after a timeout, so while a check hangs, later callers join it and wait up
    // to their own limit.
    if (now >= deadline) return Fail(fmt::format("no answer within {}", FormatDuration(limit_)));
    // Waits in short steps so that a caller that went away stops waiting.
    const Duration step = std::min<Duration>(std::chrono::duration_cast<Duration>(deadline - now),
                                             std::chrono::milliseconds(100));
    (void)clock_.WaitCondition(lk, state_->cv, step, [&] { return state_->finished >= mine; });
  }
  return state_->last;
}

ServiceProbes TaskStoreProbes(std::shared_ptr<AsyncTaskStore> store) {
  ServiceProbes probes;
  // Held by pointer so that copies of the returned probes share one BoundedProbe.
  auto ping = std::make_shared<BoundedProbe>(
      [store](const ContextPtr& ctx) { return store->Ping(ctx); }, kReadyLimit);
  probes.pingDatabase = [ping](const ContextPtr& ctx) { return ping->Check(ctx); };
  probes.countAsyncTasks = [store](const ContextPtr& ctx) { return store->CountByStatus(ctx); };
  probes.oldestPendingSeconds = [store](const ContextPtr& ctx) {
    return store->OldestPendingSeconds(ctx);
  };
  return probes;
}

TaskGauges::TaskGauges(
    std::function<Result<std::map<std::string, int64_t>>(const ContextPtr&)> counts,
    std::function<Result<int64_t>(const ContextPtr&)> oldest, Duration interval, Duration firstWait,
    Clock& clock)
    : counts_(std::move(counts)),
      oldest_(std::move(oldest)),
      interval_(interval),
      firstWait_(firstWait),
      clock_(clock) {}

uint64_t TaskGauges::Reads() const {
  std::lock_guard lk(state_->mu);
  return state_->reads;
}

std::shared_ptr<const TaskGauges::Reading> TaskGauges::Last(const ContextPtr& ctx) {
  std::unique_lock lk(state_->mu);
  const auto now = clock_.Now();
  // Age counts from the start of a reading, not its end. With a 10 s interval and a start at 0 s,
  // a scrape at 4 s gets the stored reading; one at 12 s starts the next and still returns the
  // stored one.
  if (!state_->running && (!state_->started || now - state_->lastStart >= interval_)) {
    state_->running = true;
    state_->started = true;
    state_->lastStart = now;
    state_->reads++;
    try {
      std::thread([state = state_, counts = counts_, oldest = oldest_] {
        std::shared_ptr<const Reading> reading;
        try {
          reading = std::make_shared<const Reading>(ReadGauges(counts, oldest));
        } catch (...) {
          // Out of memory: the last reading stays.
        }
        std::lock_guard done(state->mu);
        state->running = false;
        // A reading that holds an error also replaces the last one, so /metrics reports the
        // failure instead of stale counts.
        if (reading) state->last = std::move(reading);
        state->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      state_->running = false;
      Logf("metrics: cannot start reading the task counts: {}", e.what());
    }
  }
  // Only the first reading is waited for, in short steps so that a caller that went away
  // stops waiting.
  const auto deadline = now + firstWait_;
  while (!state_->last && state_->running) {
    if (ctx && ctx->Done()) break;
    const auto at = clock_.Now();
    if (at >= deadline) break;
    const Duration step = std::min<Duration>(std::chrono::duration_cast<Duration>(deadline - at),
                                             std::chrono::milliseconds(100));
    (void)clock_.WaitCondition(lk, state_->cv, step, [&] { return state_->last != nullptr; });
  }
  return state_->last;
}

// The interval and last reading live in the returned object, so it must be kept between scrapes; a
// new one per scrape would query the database each time.
std::shared_ptr<TaskGauges> MakeTaskGauges(const ServiceProbes& probes) {
  if (!probes.countAsyncTasks) return nullptr;
  return std::make_shared<TaskGauges>(probes.countAsyncTasks, probes.oldestPendingSeconds,
                                      probes.metricsInterval);
}

HTTPReply MetricsReply(const HTTPMetrics& http, TaskGauges* gauges, const ContextPtr& ctx) {
  std::string out = http.Render();
  AppendBuildInfo(out);
  AppendPlatform(out);
  AppendAsyncTasks(out, gauges, ctx);
  return HTTPReply{200, kMetricsContentType, std::move(out)};
}

// Cheap checks come first, so a stopping service answers 503 without pinging the database. Without
// a ping probe, loaded settings are enough for READY.
HTTPReply ReadyReply(const ServiceProbes& probes, const ContextPtr& ctx) {
  if (probes.stopping && probes.stopping->load()) return NotReady("shutting down");
  if (!probes.settingsLoaded) return NotReady("settings not loaded");
  if (probes.pingDatabase) {
    if (Status st = probes.pingDatabase(ctx); !st) {
      return NotReady("database not reachable: " + st.error().text());
    }
  }
  Json data = Json::object();
  data["status"] = "READY";
  return JSONReply(SuccessResponse(std::move(data)));
}

}  // namespace orvalo
