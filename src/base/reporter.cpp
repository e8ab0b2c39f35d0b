#include "base/reporter.h"

#include "base/output.h"

namespace orvalo {
namespace {

class TerminalReporter final : public Reporter {
 public:
  explicit TerminalReporter(TerminalReporterOptions options) : options_(options) {}

  void Report(ReportLevel level, ReportForm form, std::string_view text) override {
    if (level < options_.minimum) return;
    switch (form) {
      case ReportForm::kLine:
        if (options_.standardOutput) PrintLineAt(ReportLevelName(level), text);
        return;
      case ReportForm::kLog:
        LogLineAt(ReportLevelName(level), text);
        return;
    }
  }

 private:
  const TerminalReporterOptions options_;
};

class DiscardingReporter final : public Reporter {
 public:
  void Report(ReportLevel, ReportForm, std::string_view) override {}
};

}  // namespace

std::string_view ReportLevelName(ReportLevel level) {
  switch (level) {
    case ReportLevel::kDetail:
      return "detail";
    case ReportLevel::kProgress:
      return "progress";
    case ReportLevel::kWarning:
      return "warning";
    case ReportLevel::kError:
      return "error";
    case ReportLevel::kResult:
      return "result";
  }
  return "unknown";
}

std::shared_ptr<Reporter> NewTerminalReporter(TerminalReporterOptions options) {
  return std::make_shared<TerminalReporter>(options);
}

std::shared_ptr<Reporter> NewDiscardingReporter() { return std::make_shared<DiscardingReporter>(); }

const std::shared_ptr<Reporter>& FullTerminalReporter() {
  // Never destroyed: threads that outlive main (an abandoned server's) may still report.
  static const auto* reporter = new std::shared_ptr<Reporter>(NewTerminalReporter());
  return *reporter;
}

}  // namespace orvalo
