/*
 * Turns libcurl's progress callbacks into a throttled line of text. CurlTransferProgress picks an
 * output when it is constructed, the raw sink first and the status block second, and registers
 * CurlProgressCallback on the handle; the callback feeds a TransferMeter, which formats and draws.
 * Its destructor ends the line and unregisters the callback. The sink and the status block switch
 * are process-wide under one mutex, while the label belongs to a thread.
 */
#include "client/transfer_progress.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "base/output.h"

namespace orvalo {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

ProgressSink& Sink() {
  static ProgressSink sink;
  return sink;
}

// Hands out a copy, so a transfer keeps the sink it started with; installing another one affects
// only transfers constructed later.
ProgressSink CurrentSink() {
  std::lock_guard lock(SinkMutex());
  return Sink();
}

// Progress goes to the output module's status block (set by ShowTransferProgressOn).
bool& ToStatusBlock() {
  static bool on = false;
  return on;
}

// Per thread, so parallel transfers keep their labels apart; a label set on one thread is not seen
// by transfers that another thread starts.
thread_local std::string tLabel;

// A meter output drawing one line of the status block; the line is made at the first draw
// and ends with the last text left on the screen as an ordinary line.
TransferMeter::Output StatusBlockOutput() {
  // Shared by both closures and by their copies, so that end closes the same line that draw
  // opened. An id of 0 stands for no line yet.
  struct Line {
    int id = 0;
    std::string last;
  };
  auto line = std::make_shared<Line>();
  TransferMeter::Output out;
  out.draw = [line](std::string_view text) {
    if (line->id == 0) line->id = AddStatusLine();
    line->last.assign(text);
    SetStatusLine(line->id, text);
  };
  out.end = [line] {
    if (line->id != 0) EndStatusLine(line->id, line->last);
  };
  return out;
}

}  // namespace

void SetTransferProgressSink(ProgressSink sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

bool TransferProgressEnabled() {
  std::lock_guard lock(SinkMutex());
  return static_cast<bool>(Sink()) || ToStatusBlock();
}

bool ShowTransferProgressOn(int fd) {
  if (isatty(fd) != 1) {
    {
      std::lock_guard lock(SinkMutex());
      ToStatusBlock() = false;
    }
    DisableStatusLines();
    return false;
  }
  // The block is enabled before the switch is set, so a transfer that sees the switch turned on
  // finds the block ready.
  EnableStatusLines(isatty(STDOUT_FILENO) == 1);
  std::lock_guard lock(SinkMutex());
  ToStatusBlock() = true;
  return true;
}

// The outer label is parked in the object and put back by the destructor, so scopes must end on
// their own thread in reverse order of creation.
ScopedTransferLabel::ScopedTransferLabel(std::string label) : previous_(std::move(tLabel)) {
  tLabel = std::move(label);
}

ScopedTransferLabel::~ScopedTransferLabel() { tLabel = std::move(previous_); }

std::string CurrentTransferLabel() { return tLabel; }

std::string FormatBytes(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // 5242880 bytes start as 5120.0 KiB and become 5.0 MiB after one step. The unit bound stops at
  // PiB, so larger values just grow in that unit.
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string FormatTransferProgress(std::string_view label, int64_t done, int64_t total,
                                   Duration elapsed) {
  if (done < 0) done = 0;
  double secs = std::chrono::duration<double>(elapsed).count();
  double rate = secs > 0 ? static_cast<double>(done) / secs : 0.0;
  std::string rateText = FormatBytes(static_cast<int64_t>(rate)) + "/s";
  if (total <= 0) {
    return fmt::format("{} {} / ? {} ETA ?", label, FormatBytes(done), rateText);
  }
  // Integer division rounds down, so 999 of 1000 shows 99%; 100% appears only once everything is
  // done, also when done exceeds total.
  int64_t pct = done >= total ? 100 : done * 100 / total;
  std::string eta = "?";
  if (done >= total) {
    eta = "0s";
  } else if (rate > 0) {
    // Adding 0.5 rounds to the nearest second: 300 of 1000 bytes after 2 s is 150 B/s, and the
    // remaining 700 bytes take 4.67 s, shown as 5 s.
    auto left = static_cast<int64_t>(static_cast<double>(total - done) / rate + 0.5);
    eta = FormatDuration(std::chrono::seconds(left));
  }
  return fmt::format("{} {} / {} ({}%) {} ETA {}", label, FormatBytes(done), FormatBytes(total),
                     pct, rateText, eta);
}

TransferMeter::TransferMeter(std::string label, ProgressSink sink, Now now)
    : TransferMeter(std::move(label), Output{}, std::move(now)) {
  // An empty sink leaves both output functions empty, and the meter then draws nothing.
  if (!sink) return;
  auto shared = std::make_shared<ProgressSink>(std::move(sink));
  output_.draw = [shared](std::string_view text) {
    // Padding clears what a longer previous line left on the terminal.
    std::string line = "\r" + std::string(text);
    line.append(8, ' ');
    (*shared)(line);
  };
  output_.end = [shared] { (*shared)("\n"); };
}

TransferMeter::TransferMeter(std::string label, Output output, Now now)
    : label_(std::move(label)), output_(std::move(output)), now_(std::move(now)) {
  // The clock must be in place before the start time is taken from it on the next line.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  start_ = now_();
}

// The numbers are stored before the interval check, so Finish shows the latest ones even if their
// redraw was skipped. Updates at 0, 150 and 250 ms draw at 0 and 250.
void TransferMeter::Update(int64_t done, int64_t total) {
  if (finished_) return;
  done_ = done;
  total_ = total;
  auto now = now_();
  if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  Draw();
}

// Runs at most once, and later updates are ignored. A transfer that never drew leaves no line
// behind.
void TransferMeter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!drawn_) return;
  Draw();
  if (output_.end) output_.end();
}

void TransferMeter::Draw() {
  drawn_ = true;
  if (output_.draw) output_.draw(FormatTransferProgress(label_, done_, total_, now_() - start_));
}

struct CurlProgressCallback {
  static int Call(void* p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                  curl_off_t ulnow) {
    auto* self = static_cast<CurlTransferProgress*>(p);
    // Checked before the meter, because the callback is also installed for cancellation alone,
    // with no meter.
    if (self->cancel_ != nullptr && self->cancel_->Done()) return 1;  // aborts the transfer
    if (!self->meter_) return 0;
    if (self->direction_ == CurlTransferProgress::Direction::kUpload) {
      // While both numbers are 0 nothing is drawn, so a transfer that fails before any size or
      // data is known leaves no line.
      if (ultotal > 0 || ulnow > 0) self->meter_->Update(ulnow, ultotal);
    } else if (dltotal > 0 || dlnow > 0) {
      self->meter_->Update(dlnow, dltotal);
    }
    return 0;
  }
};

CurlTransferProgress::CurlTransferProgress(CURL* handle, Direction direction, const Context* cancel)
    : handle_(handle), direction_(direction), cancel_(cancel) {
  if (handle_ == nullptr) return;
  std::string label = CurrentTransferLabel();
  if (label.empty()) label = direction == Direction::kUpload ? "upload" : "download";
  if (ProgressSink sink = CurrentSink()) {
    meter_ = std::make_unique<TransferMeter>(std::move(label), std::move(sink));
  } else if (TransferProgressEnabled()) {
    meter_ = std::make_unique<TransferMeter>(std::move(label), StatusBlockOutput());
  }
  // With nothing to show and nothing to cancel, the handle is left untouched; the destructor tests
  // the same condition.
  if (!meter_ && cancel_ == nullptr) return;
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &CurlProgressCallback::Call);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
  // libcurl calls the progress function only when this option is off.
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
}

CurlTransferProgress::~CurlTransferProgress() {
  if (handle_ == nullptr || (!meter_ && cancel_ == nullptr)) return;
  if (meter_) meter_->Finish();
  // The handle may outlive this object, so the pointer to it must not stay registered.
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, nullptr);
}

}  // namespace orvalo
