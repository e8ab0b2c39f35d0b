/*
 * Collects reports in a vector guarded by one mutex and hands readers a copy, so filtering by
 * level or prefix works on a snapshot while other threads go on reporting.
 */
#include "testing/recording_reporter.h"

namespace orvalo {

void PrintTo(ReportLevel level, std::ostream* os) { *os << ReportLevelName(level); }

void PrintTo(ReportForm form, std::ostream* os) {
  *os << (form == ReportForm::kLine ? "line" : "log");
}

namespace testing {

std::ostream& operator<<(std::ostream& os, const RecordedReport& r) {
  PrintTo(r.level, &os);
  os << ' ';
  PrintTo(r.form, &os);
  return os << ": " << r.text;
}

void RecordingReporter::Report(ReportLevel level, ReportForm form, std::string_view text) {
  // Takes off one newline at most: "a\n\n" is stored as "a\n".
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::lock_guard lock(mu_);
  reports_.push_back(RecordedReport{level, form, std::string(text)});
}

std::vector<RecordedReport> RecordingReporter::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::vector<std::string> RecordingReporter::TextsAt(ReportLevel level) const {
  std::vector<std::string> out;
  // Reports() takes mu_ itself, and std::mutex is not recursive, so this method must not hold the
  // lock here.
  for (const RecordedReport& r : Reports()) {
    if (r.level == level) out.push_back(r.text);
  }
  return out;
}

std::vector<RecordedReport> RecordingReporter::Starting(std::string_view prefix) const {
  std::vector<RecordedReport> out;
  for (const RecordedReport& r : Reports()) {
    if (std::string_view(r.text).starts_with(prefix)) out.push_back(r);
  }
  return out;
}

void RecordingReporter::Clear() {
  std::lock_guard lock(mu_);
  reports_.clear();
}

}  // namespace testing
}  // namespace orvalo
