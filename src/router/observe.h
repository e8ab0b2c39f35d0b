// The service's own observability routes: GET /metrics (Prometheus text exposition format,
// version 0.0.4) and GET /ready (readiness, in the usual reply envelope).
//
// /metrics holds, in this order:
//   - orvalo_http_requests_total and orvalo_http_request_duration_seconds (HTTPMetrics);
//   - orvalo_platform_requests_total{outcome="ok|http_error|transport_error"}, the
//     process-wide counts of exchanges with the platform;
//   - with a database: orvalo_async_tasks{status="..."}, the asynchronous tasks per status
//     (the four statuses the service writes are always present, 0 when none; the table is
//     shared, so every replica reports the same values and the help text says to aggregate
//     with max), and orvalo_async_tasks_read_error, 1 when that read failed (the task series
//     are left out then and the failure is logged; the scrape itself still succeeds).
//     Without a database neither family appears. A scrape costs no query: the database is
//     read in the background, at most once per `metricsInterval` and only while scrapes
//     come, and a scrape shows the last reading (TaskGauges); only the first scrape waits
//     for a reading, at most kReadyLimit.
//
// /ready answers HTTP 200 {"code":200,"message":"success","data":{"status":"READY"}} when
// the settings are loaded and, with a database, the database answers a ping; otherwise
// HTTP 503 {"code":503,"message":"<reason>","data":{"status":"NOT_READY"}}.
//
// Thread-safety: the replies may be built on any thread at once; the probes must allow it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/http_metrics.h"
#include "http/reply.h"
#include "storage/async_task_store.h"

namespace orvalo {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What /ready and /metrics look at beyond the server's own counters.
struct ServiceProbes {
  // Whether the platform settings have been read.
  bool settingsLoaded = true;
  // Checks that the database answers; empty when no database is configured.
  std::function<Status(const ContextPtr&)> pingDatabase;
  // The number of asynchronous tasks per status; empty when no database is configured.
  std::function<Result<std::map<std::string, int64_t>>(const ContextPtr&)> countAsyncTasks;
  // How long the oldest pending asynchronous task has waited, in seconds; empty when no
  // database is configured.
  std::function<Result<int64_t>(const ContextPtr&)> oldestPendingSeconds;
  // Set once the service is stopping: /ready then answers "not ready" whatever else holds.
  std::shared_ptr<const std::atomic<bool>> stopping;
  // How old the database-derived gauges of /metrics may get before a scrape has them read
  // again (in the background).
  Duration metricsInterval = std::chrono::seconds(10);
};

// How long /ready waits for the database's answer before it answers "not ready".
inline constexpr Duration kReadyLimit = std::chrono::seconds(2);

// A check that answers within `limit` whatever the checked service does. The check runs on
// a thread of its own, one at a time: a caller starts one when none runs, or waits for
// the one running, and fails with "no answer within ..." when its result does not come in
// time (the check goes on; the next caller after it ends starts a new one). A hung
// service therefore holds one thread, not one per caller. Thread-safe.
class BoundedProbe {
 public:
  BoundedProbe(std::function<Status(const ContextPtr&)> probe, Duration limit,
               Clock& clock = RealClock())
      : probe_(std::move(probe)), limit_(limit), clock_(clock) {}
  [[nodiscard]] Status Check(const ContextPtr& ctx);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    uint64_t started = 0;   // checks started so far
    uint64_t finished = 0;  // the number of the last check that ended
    Status last = Ok();
  };
  std::function<Status(const ContextPtr&)> probe_;
  Duration limit_;
  Clock& clock_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The database-derived gauges of /metrics, read in the background: Last() gives the last
// reading at once and, when it is `interval` old or more and no reading runs, starts the
// next one on a thread of its own, so the database is read at most once per interval
// however often /metrics is scraped. Only a caller that finds no reading yet waits for the
// first one, at most `firstWait`. Thread-safe.
class TaskGauges {
 public:
  struct Reading {
    Result<std::map<std::string, int64_t>> counts = std::map<std::string, int64_t>{};
    // Read after the counts, when they were read and the probe exists.
    std::optional<Result<int64_t>> oldestPending;
  };

  TaskGauges(std::function<Result<std::map<std::string, int64_t>>(const ContextPtr&)> counts,
             std::function<Result<int64_t>(const ContextPtr&)> oldest, Duration interval,
             Duration firstWait = kReadyLimit, Clock& clock = RealClock());
  // The last reading; null when none came within `firstWait` (or `ctx` ended first).
  [[nodiscard]] std::shared_ptr<const Reading> Last(const ContextPtr& ctx);
  // Readings started so far.
  uint64_t Reads() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    bool started = false;
    Clock::TimePoint lastStart{};
    uint64_t reads = 0;
    std::shared_ptr<const Reading> last;
  };
  std::function<Result<std::map<std::string, int64_t>>(const ContextPtr&)> counts_;
  std::function<Result<int64_t>(const ContextPtr&)> oldest_;
  Duration interval_;
  Duration firstWait_;
  Clock& clock_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Probes over the asynchronous task store (settings loaded): its ping, bounded by
// kReadyLimit, and its counts per status. The store is shared with the probes.
ServiceProbes TaskStoreProbes(std::shared_ptr<AsyncTaskStore> store);

// The /metrics reply; the task gauges from `gauges` (none without a database).
HTTPReply MetricsReply(const HTTPMetrics& http, TaskGauges* gauges, const ContextPtr& ctx);
// The gauges of `probes`' task counts (null without a database).
std::shared_ptr<TaskGauges> MakeTaskGauges(const ServiceProbes& probes);
HTTPReply ReadyReply(const ServiceProbes& probes, const ContextPtr& ctx);

}  // namespace orvalo
