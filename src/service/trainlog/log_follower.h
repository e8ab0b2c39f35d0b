// Live echo of a training log: each fetch returns the whole log so far; the follower writes
// only what was added since the previous fetch to a sink (the error stream for
// `--follow-log`). A log that shrank or was replaced (the new content does not start with
// the previous one) is written again from its start, after the line kLogRestartedMarker.
//
// Thread-safety: Update may be called from any thread; calls are serialised.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace orvalo {

inline constexpr const char* kLogRestartedMarker = "--- log restarted ---";

// What a new snapshot adds to the previous one.
struct LogDelta {
  bool restarted = false;  // the new snapshot does not continue the previous one
  std::string text;        // the part to show: the appended bytes, or the whole snapshot
};

// Growth gives the appended bytes; equal snapshots give nothing; a shorter or different
// snapshot gives the whole new snapshot with `restarted` set.
[[nodiscard]] LogDelta DiffLogSnapshots(std::string_view previous, std::string_view current);

class LogFollower {
 public:
  // `sink` receives text to show; it is never called with empty text.
  explicit LogFollower(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

  // Compares `snapshot` with the previous one and passes the difference to the sink (the
  // marker line first on a restart).
  void Update(std::string_view snapshot);

  // Takes `snapshot` as already shown (the caller showed it, or the part of it it wanted):
  // the next Update passes on only what comes after it.
  void Prime(std::string_view snapshot);

 private:
  std::function<void(std::string_view)> sink_;
  std::mutex mu_;
  std::string previous_;
};

}  // namespace orvalo
