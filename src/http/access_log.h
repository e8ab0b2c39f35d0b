// The access line of every answered request, and the thread that writes the lines.
//
// Lines are handed to one writer thread and written in batches on standard output: under
// load one write carries many lines, and no request waits for the terminal or pipe. Woken
// by a line, the writer waits up to 2 ms for the lines that follow before writing. A
// line's control characters (a request target may hold some) are escaped as it is
// appended (base/escape.h), since within a batch they could no longer be told from the
// ends of lines.
//
// The lines waiting to be written are bounded (kMaxQueuedBytes, besides the batch being
// written): when standard output cannot keep up with the requests, the lines beyond it are
// dropped and counted, and once the writer has caught up it writes one line saying how many
// were dropped. A slow reader of standard output therefore costs lines, never memory.
//
// Thread-safety: AccessLine and every function of AccessLog may be called from any thread
// at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/duration.h"

namespace orvalo {

// The time stamp of access lines and of the fault report, e.g. "2024/06/10 - 12:00:00".
inline constexpr const char* kAccessTimeFormat = "%Y/%m/%d - %H:%M:%S";

// The access line of one request, e.g.
// [HTTP] 2024/06/10 - 12:00:00 | 200 |      1.2345ms |       127.0.0.1 | GET      "/health"
std::string AccessLine(std::chrono::system_clock::time_point when, int status, Duration latency,
                       std::string_view clientIP, std::string_view method,
                       std::string_view pathAndQuery);

// The access line of one request in the JSON form of base/log_line.h: message
// "METHOD target status", level "info", its request id and route pattern ("unmatched" for a
// request that matched no route), then its status, duration in milliseconds, method,
// target and client address.
std::string AccessJSONLine(std::chrono::system_clock::time_point when, int status, Duration latency,
                           std::string_view clientIP, std::string_view method,
                           std::string_view pathAndQuery, std::string_view route,
                           std::string_view requestID);

// The line that tells how many access lines were dropped since the last such line, e.g.
// "[HTTP] 2024/06/10 - 12:00:00 | access log: 120 lines dropped, standard output too slow"
// (in the JSON form, a "warning" line with that message).
std::string DroppedAccessLine(std::chrono::system_clock::time_point when, uint64_t dropped);

namespace serving {

// The writer of the access lines: starts its thread when made, writes what is left and
// ends it when destroyed.
class AccessLog {
 public:
  AccessLog();
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Most bytes of lines waiting for the writer (besides the batch being written).
  static constexpr size_t kMaxQueuedBytes = 4u << 20;

  // Hands one line (without its line end) to the writer; when the lines waiting already
  // fill the queue, the line is dropped (and counted) instead. Whether it was queued.
  bool Append(std::string_view line);
  // Waits until every line appended so far has been written.
  void Flush();
  // Lines dropped so far because the queue was full.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  // How long the writer, woken by a line, waits for more before writing, and the batch
  // size that ends the wait early.
  static constexpr std::chrono::milliseconds kGatherTime{2};
  static constexpr size_t kBatchBytes = 64 * 1024;

  std::string pending_;
  uint64_t unreported_ = 0;  // dropped since the last line telling of it
  std::atomic<uint64_t> dropped_{0};
  bool writing_ = false;
  bool gathering_ = false;
  int flushing_ = 0;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace serving
}  // namespace orvalo
