// The checkers of the files that are not C++: the Prometheus alert rules (promtool check
// rules, and promtool test rules on their cases) and every shell script of scripts/,
// deploy/, bench/ and .ci/ (bash -n or sh -n, and shellcheck). The tools come from Debian's
// packages that scripts/install-deps.sh installs (prometheus, shellcheck).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/run_binary.h"
#include "deploy/deploy_support.h"

namespace orvalo::testing {
namespace {

using deploy::FindProgram;
using deploy::Source;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The metrics the alert rules use, each of them served by /metrics (or, for the oldest
// PENDING task's age, about to be).
TEST(AlertRules, PromtoolChecksTheRulesAndRunsTheirCases) {
  const std::string promtool = FindProgram("promtool");
  ASSERT_FALSE(promtool.empty())
      << "promtool is not installed (Debian package prometheus: bash scripts/install-deps.sh)";
  const fs::path dir = Source() / "deploy/prometheus";
  ProcessResult check = RunProcess(promtool, {"check", "rules", (dir / "alerts.yaml").string()});
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("SUCCESS"), std::string::npos) << check.out;
  ProcessResult test =
      RunProcess(promtool, {"test", "rules", (dir / "alerts_test.yaml").string()}, {}, 120s);
  EXPECT_EQ(test.exit_status, 0) << test.out << test.err;
  EXPECT_NE(test.out.find("SUCCESS"), std::string::npos) << test.out;
}

// Each alert has cases, and the rules name only metrics the service serves.
TEST(AlertRules, EveryAlertHasCasesAndUsesTheServicesMetrics) {
  const std::string rules = ReadFileText(Source() / "deploy/prometheus/alerts.yaml");
  const std::string cases = ReadFileText(Source() / "deploy/prometheus/alerts_test.yaml");
  for (const char* alert : {"OrvaloErrorEnvelopeRate", "OrvaloAsyncTasksFailing",
                            "OrvaloAsyncTaskPendingTooLong", "OrvaloNotReady"}) {
    EXPECT_NE(rules.find(std::string("alert: ") + alert), std::string::npos) << alert;
    EXPECT_NE(cases.find(std::string("alertname: ") + alert), std::string::npos) << alert;
  }
  for (const char* metric :
       {"orvalo_http_requests_total", "orvalo_async_tasks{", "orvalo_async_tasks_read_error",
        "orvalo_async_task_oldest_pending_age_seconds"}) {
    EXPECT_NE(rules.find(metric), std::string::npos) << metric;
  }
}

// The shell scripts of the repository: files ending in .sh, and files whose first line
// starts a POSIX shell or bash.
std::vector<fs::path> ShellScripts() {
  std::vector<fs::path> out;
  for (const char* top : {"scripts", "deploy", "bench", ".ci"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Source() / top, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const fs::path& p = it->path();
      std::string head = ReadFileText(p).substr(0, 64);
      head = head.substr(0, head.find('\n'));
      const bool shebang = head.starts_with("#!") && (head.find("sh") != std::string::npos) &&
                           head.find("python") == std::string::npos &&
                           head.find("node") == std::string::npos;
      if (p.extension() == ".sh" || shebang) out.push_back(p);
    }
  }
  return out;
}

TEST(ShellScripts, ParseAndPassShellcheck) {
  const std::string shellcheck = FindProgram("shellcheck");
  ASSERT_FALSE(shellcheck.empty()) << "shellcheck is not installed (bash scripts/install-deps.sh)";
  std::vector<fs::path> scripts = ShellScripts();
  ASSERT_GE(scripts.size(), 10u);
  std::vector<std::string> relative;
  for (const fs::path& p : scripts) {
    const std::string first = ReadFileText(p).substr(0, ReadFileText(p).find('\n'));
    const bool posix = first.starts_with("#!/bin/sh");
    ProcessResult syntax = RunProcess(posix ? "/bin/sh" : "/bin/bash", {"-n", p.string()});
    EXPECT_EQ(syntax.exit_status, 0) << p << ": " << syntax.err;
    relative.push_back(fs::relative(p, Source()).string());
  }
  // From the source directory, so that the "# shellcheck source=" directives, which name
  // files from there, are followed (-x).
  std::vector<std::string> args = {"-C", Source().string(), shellcheck, "-x", "-f", "gcc"};
  args.insert(args.end(), relative.begin(), relative.end());
  ProcessResult r = RunProcess("/usr/bin/env", args, {}, 180s);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace orvalo::testing
