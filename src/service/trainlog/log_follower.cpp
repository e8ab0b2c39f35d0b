/*
 * Turns successive log snapshots into the text to show: previous_ is the baseline that Update
 * compares with and replaces, and that Prime replaces silently.
 */
#include "service/trainlog/log_follower.h"

namespace orvalo {

LogDelta DiffLogSnapshots(std::string_view previous, std::string_view current) {
  if (current.starts_with(previous)) {
    return {false, std::string(current.substr(previous.size()))};
  }
  return {true, std::string(current)};
}

void LogFollower::Update(std::string_view snapshot) {
  std::lock_guard lock(mu_);
  LogDelta delta = DiffLogSnapshots(previous_, snapshot);
  previous_.assign(snapshot);
  std::string out;
  if (delta.restarted) out = std::string(kLogRestartedMarker) + "\n";
  out += delta.text;
  // The sink runs with mu_ held, so it must not call Update or Prime on this follower.
  if (!out.empty() && sink_) sink_(out);
}

void LogFollower::Prime(std::string_view snapshot) {
  std::lock_guard lock(mu_);
  previous_.assign(snapshot);
}

}  // namespace orvalo
