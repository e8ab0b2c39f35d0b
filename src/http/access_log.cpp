#include "http/access_log.h"

#include <fmt/format.h>

#include <ctime>

#include "base/escape.h"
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

void AccessLog::Append(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    wake = pending_.empty() && !writing_;
    AppendEscapedControl(pending_, line);
    pending_.push_back('\n');
  }
  if (wake) cv_.notify_all();
}

void AccessLog::Flush() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return (pending_.empty() && !writing_) || stop_; });
}

void AccessLog::Run() {
  std::string batch;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return !pending_.empty() || stop_; });
    if (pending_.empty() && stop_) return;
    batch.clear();
    batch.swap(pending_);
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
