/*
 * Tests where command output goes: the proxy banner and the reporters that handle messages by
 * level. Helpers capture both standard streams around a call and return the two texts together.
 * The tests then compare what landed on each stream, so a message sent to the wrong one fails just
 * like a lost one.
 */
#include "cmd/command_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

namespace orvalo {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

EnvironmentLookup Env(std::map<std::string, std::string> vars) {
  // The returned lookup shares ownership of the map, so the C strings it hands out stay valid
  // while a copy of it lives. A missing name gives null, as getenv does.
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

// Only HTTP_PROXY is set in the fake environment, so the other three names must still be printed,
// with empty values.
const std::string kBlock =
    "===== Environment Variables =====\nHTTP_PROXY: http://p:3128\nHTTPS_PROXY: \n"
    "http_proxy: \nhttps_proxy: \n";

struct Printed {
  std::string out;
  std::string err;
};

Printed Banner(BannerPlace place) {
  CaptureStdout();
  CaptureStderr();
  PrintBanner(place, Env({{"HTTP_PROXY", "http://p:3128"}}));
  Printed p;
  p.err = GetCapturedStderr();
  p.out = GetCapturedStdout();
  return p;
}

TEST(BannerRule, ARunGetsItsCommandsPlaceHelpAndParseErrorsStandardOutputVersionNone) {
  for (BannerPlace declared :
       {BannerPlace::kStandardOutput, BannerPlace::kNone, BannerPlace::kErrorStream}) {
    // The declared place matters for a real run only; the other three kinds of invocation give the
    // same answer for each declared value.
    EXPECT_EQ(BannerPlaceFor(Invocation::kRun, declared), declared);
    EXPECT_EQ(BannerPlaceFor(Invocation::kHelp, declared), BannerPlace::kStandardOutput);
    EXPECT_EQ(BannerPlaceFor(Invocation::kParseError, declared), BannerPlace::kStandardOutput);
    EXPECT_EQ(BannerPlaceFor(Invocation::kVersion, declared), BannerPlace::kNone);
  }
}

TEST(BannerRule, PrintsTheProxyLinesWhereTheirPlaceIs) {
  Printed out = Banner(BannerPlace::kStandardOutput);
  EXPECT_EQ(out.out, kBlock);
  EXPECT_EQ(out.err, "");
  Printed none = Banner(BannerPlace::kNone);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
  Printed err = Banner(BannerPlace::kErrorStream);
  EXPECT_EQ(err.out, "");
  EXPECT_EQ(err.err, kBlock);
}

// Sends a plain line and a logger line at every level.
Printed ReportEveryLevel(Reporter& reporter) {
  CaptureStdout();
  CaptureStderr();
  for (ReportLevel level : {ReportLevel::kDetail, ReportLevel::kProgress, ReportLevel::kWarning,
                            ReportLevel::kError, ReportLevel::kResult}) {
    // The text sent is the level's own name, so the captured output shows which levels got
    // through.
    reporter.Line(level, ReportLevelName(level));
    reporter.LoggerLine(level, ReportLevelName(level));
  }
  Printed p;
  p.err = GetCapturedStderr();
  p.out = GetCapturedStdout();
  return p;
}

size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(CommandReporters, QuietRunLeavesOutDetailOnly) {
  Printed all = ReportEveryLevel(*RunReporter(false));
  EXPECT_EQ(all.out, "detail\nprogress\nwarning\nerror\nresult\n");
  // Five levels are sent two ways: the plain lines fill standard output and the logger lines go to
  // the error stream, one each.
  EXPECT_EQ(Lines(all.err), 5u);
  Printed quiet = ReportEveryLevel(*RunReporter(true));
  EXPECT_EQ(quiet.out, "progress\nwarning\nerror\nresult\n");
  EXPECT_EQ(Lines(quiet.err), 4u);
  EXPECT_EQ(quiet.err.find("detail"), std::string::npos) << quiet.err;
}

TEST(CommandReporters, OwnOutputKeepsStandardOutputFreeAndLogsWarningsAndAbove) {
  Printed p = ReportEveryLevel(*OwnOutputReporter());
  EXPECT_EQ(p.out, "");
  // Ten calls leave three lines: detail and progress are dropped, and each remaining level appears
  // once, not twice.
  EXPECT_EQ(Lines(p.err), 3u);
  // The leading space shows that something precedes the message on its line. A result counts as
  // above a warning here, so it is kept.
  for (const char* kept : {" warning\n", " error\n", " result\n"}) {
    EXPECT_NE(p.err.find(kept), std::string::npos) << kept << "\n" << p.err;
  }
}

}  // namespace
}  // namespace orvalo
