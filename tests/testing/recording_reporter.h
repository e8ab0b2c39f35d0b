// A reporter for tests: keeps every report (level, form and text) in order instead of
// printing it, so that a test can check what a service reported at which level.
//
// Thread-safety: reports may come from any thread; the readers take a copy.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/reporter.h"

namespace orvalo::testing {

struct RecordedReport {
  ReportLevel level;
  ReportForm form;
  std::string text;  // without the newline it may have ended with

  bool operator==(const RecordedReport&) const = default;
};

// "progress line: 获取token成功" (gtest messages).
std::ostream& operator<<(std::ostream& os, const RecordedReport& r);

class RecordingReporter final : public Reporter {
 public:
  void Report(ReportLevel level, ReportForm form, std::string_view text) override;

  // Every report so far, in order.
  [[nodiscard]] std::vector<RecordedReport> Reports() const;
  // The texts of the reports at `level`, in order.
  [[nodiscard]] std::vector<std::string> TextsAt(ReportLevel level) const;
  // The reports whose text begins with `prefix`, in order.
  [[nodiscard]] std::vector<RecordedReport> Starting(std::string_view prefix) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<RecordedReport> reports_;
};

}  // namespace orvalo::testing

namespace orvalo {
// gtest prints levels by name.
void PrintTo(ReportLevel level, std::ostream* os);
void PrintTo(ReportForm form, std::ostream* os);
}  // namespace orvalo
