#include "client/transfer_progress.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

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

ProgressSink CurrentSink() {
  std::lock_guard lock(SinkMutex());
  return Sink();
}

}  // namespace

void SetTransferProgressSink(ProgressSink sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

bool TransferProgressEnabled() {
  std::lock_guard lock(SinkMutex());
  return static_cast<bool>(Sink());
}

bool ShowTransferProgressOn(int fd) {
  if (isatty(fd) != 1) {
    SetTransferProgressSink({});
    return false;
  }
  SetTransferProgressSink([](std::string_view text) { WriteStderr(text); });
  return true;
}

std::string FormatBytes(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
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
  int64_t pct = done >= total ? 100 : done * 100 / total;
  std::string eta = "?";
  if (done >= total) {
    eta = "0s";
  } else if (rate > 0) {
    auto left = static_cast<int64_t>(static_cast<double>(total - done) / rate + 0.5);
    eta = FormatDuration(std::chrono::seconds(left));
  }
  return fmt::format("{} {} / {} ({}%) {} ETA {}", label, FormatBytes(done), FormatBytes(total),
                     pct, rateText, eta);
}

TransferMeter::TransferMeter(std::string label, ProgressSink sink, Now now)
    : label_(std::move(label)), sink_(std::move(sink)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  start_ = now_();
}

void TransferMeter::Update(int64_t done, int64_t total) {
  if (finished_) return;
  done_ = done;
  total_ = total;
  auto now = now_();
  if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  Draw();
}

void TransferMeter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!drawn_) return;
  Draw();
  if (sink_) sink_("\n");
}

void TransferMeter::Draw() {
  drawn_ = true;
  // Padding clears what a longer previous line left on the terminal.
  std::string line = "\r" + FormatTransferProgress(label_, done_, total_, now_() - start_);
  line.append(8, ' ');
  if (sink_) sink_(line);
}

struct CurlProgressCallback {
  static int Call(void* p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                  curl_off_t ulnow) {
    auto* self = static_cast<CurlTransferProgress*>(p);
    if (self->cancel_ != nullptr && self->cancel_->Done()) return 1;  // aborts the transfer
    if (!self->meter_) return 0;
    if (self->direction_ == CurlTransferProgress::Direction::kUpload) {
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
  ProgressSink sink = CurrentSink();
  if (sink) {
    meter_ = std::make_unique<TransferMeter>(
        direction == Direction::kUpload ? "upload" : "download", std::move(sink));
  }
  if (!meter_ && cancel_ == nullptr) return;
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &CurlProgressCallback::Call);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
}

CurlTransferProgress::~CurlTransferProgress() {
  if (handle_ == nullptr || (!meter_ && cancel_ == nullptr)) return;
  if (meter_) meter_->Finish();
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, nullptr);
}

}  // namespace orvalo
