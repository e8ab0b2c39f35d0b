// Progress of long transfers (uploads and downloads) for a person at a terminal: one line per
// transfer, labelled with what moves ("code", "dataset", "model", "result"; "upload" or
// "download" when the caller named nothing), redrawn at most every 200 ms.
//
// It is off unless the command line turns it on for a terminal on the error stream
// (ShowTransferProgressOn): each transfer then has its own line in the output module's
// status block (base/output.h), which every other printed line clears and redraws, so
// parallel transfers never overwrite each other and no output line is glued to a progress
// line; logs and pipes stay clean. A raw sink (SetTransferProgressSink) takes precedence:
// it receives one "\r"-redrawn line per transfer ended with a newline. The HTTP client
// attaches a CurlTransferProgress to its upload and download handles.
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
#include <utility>

#include "base/context.h"
#include "base/duration.h"

typedef void CURL;

namespace orvalo {

using ProgressSink = std::function<void(std::string_view)>;

// Installs (or, with an empty function, removes) the process-wide progress sink.
void SetTransferProgressSink(ProgressSink sink);
// True when a sink is installed.
[[nodiscard]] bool TransferProgressEnabled();

// Shows progress in the status block when `fd` (the error stream) is a terminal; turns it
// off otherwise. Returns whether progress is shown.
bool ShowTransferProgressOn(int fd);

// Names the transfers started by this thread while it lives ("code", "dataset", ...);
// scopes nest, the innermost wins.
class ScopedTransferLabel {
 public:
  explicit ScopedTransferLabel(std::string label);
  ~ScopedTransferLabel();
  ScopedTransferLabel(const ScopedTransferLabel&) = delete;
  ScopedTransferLabel& operator=(const ScopedTransferLabel&) = delete;

 private:
  std::string previous_;
};

// The label of this thread's transfers; empty when none was given.
[[nodiscard]] std::string CurrentTransferLabel();

// "1023 B", "1.5 KiB", "12.0 MiB", "3.2 GiB" (binary units, one decimal above bytes).
[[nodiscard]] std::string FormatBytes(int64_t bytes);

// One progress line (no "\r" or newline): "<label> <done> / <total> (<pct>%) <rate>/s ETA <t>".
// An unknown total (<= 0) shows "<done> / ?" without percentage and ETA "?"; the rate is
// done / elapsed (0 B/s for no elapsed time); the ETA is the rest at that rate, whole seconds.
[[nodiscard]] std::string FormatTransferProgress(std::string_view label, int64_t done,
                                                 int64_t total, Duration elapsed);

// The meter of one transfer: Update redraws the line when 200 ms passed since the last draw
// (the first update draws at once), Finish draws the final state and ends the line (only
// when something was drawn). `now` is the time source (steady clock by default).
class TransferMeter {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // Where a meter's line goes: `draw` gets each new text of the line (no "\r" or
  // newline), `end` is called once after the final draw.
  struct Output {
    std::function<void(std::string_view)> draw;
    std::function<void()> end;
  };
  // On a raw sink: "\r" + text + padding per draw, "\n" at the end.
  TransferMeter(std::string label, ProgressSink sink, Now now = {});
  TransferMeter(std::string label, Output output, Now now = {});
  void Update(int64_t done, int64_t total);
  void Finish();

 private:
  void Draw();

  std::string label_;
  Output output_;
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
