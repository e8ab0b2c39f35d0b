/*
 * Checks which report lines reach standard output and which reach the error stream, for reporters
 * with different settings. ReportEveryLevel sends a plain line and a logger line at each level
 * while both streams are captured, and LoggedMessages strips the times from the logger lines so
 * they can be compared. The tests then vary the minimum level, the standard output setting and the
 * kind of reporter, and compare the two streams separately.
 */
#include "base/reporter.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace orvalo {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Listed from least to most important. The expected texts below follow this order, and the
// ordering test compares neighbours in it.
constexpr ReportLevel kAllLevels[] = {ReportLevel::kDetail, ReportLevel::kProgress,
                                      ReportLevel::kWarning, ReportLevel::kError,
                                      ReportLevel::kResult};

struct Printed {
  std::string out;
  std::string err;
};

// Sends one plain line and one logger line at every level ("<level> line", "<level> log").
Printed ReportEveryLevel(Reporter& reporter) {
  CaptureStdout();
  CaptureStderr();
  for (ReportLevel level : kAllLevels) {
    reporter.Line(level, std::string(ReportLevelName(level)) + " line");
    reporter.LoggerLine(level, std::string(ReportLevelName(level)) + " log");
  }
  Printed p;
  // Both captures must be ended here, as a stream can't be captured again while a capture of it is
  // still open.
  p.err = GetCapturedStderr();
  p.out = GetCapturedStdout();
  return p;
}

// The messages of the logger lines in `err`, each checked for its date and time.
std::vector<std::string> LoggedMessages(const std::string& err) {
  std::vector<std::string> out;
  const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)\n)");
  // The iterator skips text that doesn't match, so the matched lengths are added up: a sum below
  // the size of the stream means that something other than logger lines was written.
  size_t matched = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[2].str());
    matched += it->length();
  }
  EXPECT_EQ(matched, err.size()) << "only logger lines on the error stream:\n" << err;
  return out;
}

TEST(TerminalReporter, AtFullLevelPrintsPlainLinesOnStandardOutputAndLoggerLinesOnTheErrorStream) {
  auto reporter = NewTerminalReporter();
  Printed p = ReportEveryLevel(*reporter);
  EXPECT_EQ(p.out, "detail line\nprogress line\nwarning line\nerror line\nresult line\n");
  EXPECT_EQ(LoggedMessages(p.err),
            (std::vector<std::string>{"detail log", "progress log", "warning log", "error log",
                                      "result log"}));
}

TEST(TerminalReporter, PrintsTheBytesOfTheOutputModule) {
  auto reporter = NewTerminalReporter();
  CaptureStdout();
  // A newline at the end of the text isn't doubled, while the next call, which has none, gets one.
  reporter->Line(ReportLevel::kDetail, "ends with its own newline\n");
  reporter->Linef(ReportLevel::kProgress, "{}任务提交参数：{}", "训练", 7);
  EXPECT_EQ(GetCapturedStdout(), "ends with its own newline\n训练任务提交参数：7\n");
}

TEST(TerminalReporter, DropsWhatIsBelowItsMinimumWhateverTheForm) {
  struct Case {
    ReportLevel minimum;
    std::string out;
    std::vector<std::string> logged;
  };
  // The minimum itself still prints: with kWarning, detail and progress are dropped and warning,
  // error and result stay, in both forms alike.
  const std::vector<Case> cases = {
      {ReportLevel::kProgress,
       "progress line\nwarning line\nerror line\nresult line\n",
       {"progress log", "warning log", "error log", "result log"}},
      {ReportLevel::kWarning,
       "warning line\nerror line\nresult line\n",
       {"warning log", "error log", "result log"}},
      {ReportLevel::kResult, "result line\n", {"result log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ReportLevelName(c.minimum));
    auto reporter = NewTerminalReporter({.minimum = c.minimum});
    Printed p = ReportEveryLevel(*reporter);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(LoggedMessages(p.err), c.logged);
  }
}

TEST(TerminalReporter, WithoutStandardOutputKeepsOnlyLoggerLines) {
  // The two settings act separately: the minimum drops detail and progress, and turning standard
  // output off drops the plain lines of the levels that are left.
  auto reporter = NewTerminalReporter({.minimum = ReportLevel::kWarning, .standardOutput = false});
  Printed p = ReportEveryLevel(*reporter);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(LoggedMessages(p.err),
            (std::vector<std::string>{"warning log", "error log", "result log"}));
}

TEST(DiscardingReporter, PrintsNothing) {
  auto reporter = NewDiscardingReporter();
  Printed p = ReportEveryLevel(*reporter);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
}

TEST(FullTerminalReporter, IsOneReporterThatPrintsEverything) {
  // Equal addresses show that both calls hand out one shared object.
  EXPECT_EQ(FullTerminalReporter().get(), FullTerminalReporter().get());
  Printed p = ReportEveryLevel(*FullTerminalReporter());
  EXPECT_EQ(p.out, "detail line\nprogress line\nwarning line\nerror line\nresult line\n");
  EXPECT_EQ(LoggedMessages(p.err).size(), 5u);
}

TEST(ReportLevel, AreOrderedByImportanceAndNamed) {
  for (size_t i = 1; i < std::size(kAllLevels); i++) {
    EXPECT_LT(kAllLevels[i - 1], kAllLevels[i]);
  }
  EXPECT_EQ(ReportLevelName(ReportLevel::kDetail), "detail");
  EXPECT_EQ(ReportLevelName(ReportLevel::kResult), "result");
}

}  // namespace
}  // namespace orvalo
