#include "http/access_log.h"

#include <fmt/format.h>

#include <ctime>

#include "base/escape.h"
#include "base/log_line.h"
#include "base/output.h"
#include "base/time_stamp.h"

namespace orvalo {

std::string AccessLine(std::chrono::system_clock::time_point when, int status, Duration latency,
                       std::string_view clientIP, std::string_view method,
                       std::string_view pathAndQuery) {
  // The time stamp changes once a second; each thread formats it only then.
  thread_local std::time_t lastSecond = -1;
  thread_local std::string stamp;
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  if (t != lastSecond) {
    stamp = LocalTimeStamp(t, kAccessTimeFormat);
    lastSecond = t;
  }
  return fmt::format("[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} \"{}\"", stamp, status,
                     FormatDuration(latency), clientIP, method, pathAndQuery);
}

std::string AccessJSONLine(std::chrono::system_clock::time_point when, int status, Duration latency,
                           std::string_view clientIP, std::string_view method,
                           std::string_view pathAndQuery, std::string_view route,
                           std::string_view requestID) {
  LogFields fields{.requestID = std::string(requestID), .route = std::string(route)};
  AccessFields access{
      .status = status,
      .durationMs = std::chrono::duration<double, std::milli>(latency).count(),
      .method = method,
      .path = pathAndQuery,
      .remoteAddr = clientIP,
  };
  return JSONLine(when, kInfoLevel, fmt::format("{} {} {}", method, pathAndQuery, status), fields,
                  &access);
}

std::string DroppedAccessLine(std::chrono::system_clock::time_point when, uint64_t dropped) {
  const std::string msg =
      fmt::format("access log: {} lines dropped, standard output too slow", dropped);
  if (CurrentLineFormat() == LineFormat::kJSON) return JSONLine(when, "warning", msg, LogFields{});
  return fmt::format("[HTTP] {} | {}",
                     LocalTimeStamp(std::chrono::system_clock::to_time_t(when), kAccessTimeFormat),
                     msg);
}

namespace serving {

AccessLog::AccessLog() : writer_([this] { Run(); }) {}

AccessLog::~AccessLog() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

bool AccessLog::Append(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    const size_t before = pending_.size();
    if (before + line.size() >= kMaxQueuedBytes) {
      unreported_++;
      dropped_++;
      return false;
    }
    AppendEscapedControl(pending_, line);
    pending_.push_back('\n');
    // The writer is woken by the first line after it went idle, and again only when a
    // gathered batch has grown large: under load each wake-up writes many lines instead
    // of costing a thread switch per request.
    wake = (before == 0 && !writing_ && !gathering_) ||
           (gathering_ && before < kBatchBytes && pending_.size() >= kBatchBytes);
  }
  if (wake) cv_.notify_all();
  return true;
}

void AccessLog::Flush() {
  std::unique_lock lk(mu_);
  flushing_++;
  cv_.notify_all();
  cv_.wait(lk, [this] { return (pending_.empty() && !writing_) || stop_; });
  flushing_--;
}

void AccessLog::Run() {
  std::string batch;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return !pending_.empty() || stop_; });
    if (pending_.empty() && stop_) return;
    // Woken by a first line: lets the lines of the requests being served now join it.
    gathering_ = true;
    cv_.wait_for(lk, kGatherTime,
                 [this] { return stop_ || flushing_ > 0 || pending_.size() >= kBatchBytes; });
    gathering_ = false;
    batch.clear();
    batch.swap(pending_);
    if (pending_.capacity() > kMaxQueuedBytes) std::string().swap(pending_);
    // The queue has drained: the lines dropped meanwhile are told of after this batch.
    if (unreported_ > 0) {
      try {
        batch += DroppedAccessLine(std::chrono::system_clock::now(), unreported_);
        batch.push_back('\n');
        unreported_ = 0;
      } catch (...) {
        // Out of memory: told of with the next batch.
      }
    }
    writing_ = true;
    lk.unlock();
    PrintLines(batch);
    // Keeps a modest buffer for the next batch, not the largest one ever seen.
    if (batch.capacity() > (1u << 20)) std::string().swap(batch);
    lk.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

}  // namespace serving
}  // namespace orvalo
