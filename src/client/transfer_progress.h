// Progress of long transfers (uploads and downloads) for a person at a terminal: one line per
// transfer, redrawn in place with "\r" at most every 200 ms, and ended with a newline.
//
// It is off unless a sink is installed for the process (SetTransferProgressSink); the
// command line installs one writing to the error stream only when that stream is a
// terminal (ShowTransferProgressOn), so logs and pipes stay clean. The HTTP client attaches
// a CurlTransferProgress to its upload and download handles.
//
// Thread-safety: the sink may be installed and read from any thread; each transfer's meter
// is used by the one thread that runs the transfer, and the sink is called under a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"

typedef void CURL;

namespace orvalo {

using ProgressSink = std::function<void(std::string_view)>;

// Installs (or, with an empty function, removes) the process-wide progress sink.
void SetTransferProgressSink(ProgressSink sink);
// True when a sink is installed.
[[nodiscard]] bool TransferProgressEnabled();

// Installs a sink writing to the error stream when `fd` is a terminal; removes it otherwise.
// Returns whether progress is shown.
bool ShowTransferProgressOn(int fd);

// "1023 B", "1.5 KiB", "12.0 MiB", "3.2 GiB" (binary units, one decimal above bytes).
[[nodiscard]] std::string FormatBytes(int64_t bytes);

// One progress line (no "\r" or newline): "<label> <done> / <total> (<pct>%) <rate>/s ETA <t>".
// An unknown total (<= 0) shows "<done> / ?" without percentage and ETA "?"; the rate is
// done / elapsed (0 B/s for no elapsed time); the ETA is the rest at that rate, whole seconds.
[[nodiscard]] std::string FormatTransferProgress(std::string_view label, int64_t done,
                                                 int64_t total, Duration elapsed);

// The meter of one transfer: Update redraws the line when 200 ms passed since the last draw
// (the first update draws at once), Finish draws the final state and the newline (only when
// something was drawn). `now` is the time source (steady clock by default).
class TransferMeter {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  TransferMeter(std::string label, ProgressSink sink, Now now = {});
  void Update(int64_t done, int64_t total);
  void Finish();

 private:
  void Draw();

  std::string label_;
  ProgressSink sink_;
  Now now_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_{};
  bool drawn_ = false;
  bool finished_ = false;
  int64_t done_ = 0;
  int64_t total_ = 0;
};

// Attaches a meter to a libcurl handle for one transfer when progress is enabled, and
// detaches it (final line, handle's progress options reset) when it goes away. With a
// context, the transfer is also aborted (CURLE_ABORTED_BY_CALLBACK) once it ends. Must be
// destroyed before the handle is reused.
class CurlTransferProgress {
 public:
  enum class Direction { kUpload, kDownload };
  CurlTransferProgress(CURL* handle, Direction direction, const Context* cancel = nullptr);
  ~CurlTransferProgress();
  CurlTransferProgress(const CurlTransferProgress&) = delete;
  CurlTransferProgress& operator=(const CurlTransferProgress&) = delete;

 private:
  friend struct CurlProgressCallback;
  CURL* handle_;
  Direction direction_;
  const Context* cancel_;
  std::unique_ptr<TransferMeter> meter_;
};

}  // namespace orvalo
