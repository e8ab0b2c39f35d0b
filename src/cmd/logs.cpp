#include "cmd/logs.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <limits>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/file_tail.h"
#include "base/output.h"
#include "cmd/cli_support.h"
#include "cmd/command_output.h"
#include "cmd/interrupt.h"
#include "cmd/job_set_look.h"
#include "cmd/secret_text.h"
#include "cmd/settings.h"
#include "runners/task_runner.h"
#include "service/trainlog/log_follower.h"

namespace orvalo {
namespace {

// How often a followed log is fetched again. The platform gives the whole log on every
// fetch, so this is a trade between delay and load.
constexpr Duration kFollowInterval = std::chrono::seconds(2);
// Failed exchanges in a row that a follow rides out (a passing network fault) before it
// gives up; a refusal by the platform ends it at once.
constexpr int kMaxFollowFailures = 5;

// The part of `log` to print first.
std::string FirstPart(const std::string& log, int64_t tail) {
  if (tail < 0) return log;
  return LastLines(log, static_cast<size_t>(tail));
}

// What one round of a follow learnt: whether the job set had ended before the log was
// fetched (so that log is its last), and the log.
struct Round {
  bool ended = false;
  std::string log;
};

Result<Round> FetchRound(const PlatformChannel& channel, const ContextPtr& ctx,
                         const std::string& jobSetID) {
  // The status first: a job set that had ended before the fetch has its whole log in it.
  auto details = JobSetDetails(channel, ctx, jobSetID, kMainJob);
  if (!details) return Fail(details.error());
  const auto& subs = details->Data.SubTaskInfos;
  Round round;
  round.ended = !subs.empty() && IsCompleted(subs.front().Status);
  auto log = JobSetLog(channel, ctx, jobSetID);
  if (!log) return Fail(log.error());
  round.log = *std::move(log);
  return round;
}

Status Follow(const LogsOptions& opts, const PlatformChannel& channel, const ContextPtr& ctx,
              const InterruptWatch* watch) {
  auto interrupted = [&]() -> Status {
    const int signo = watch != nullptr ? watch->Signal() : 0;
    return Fail(Error::WithPayload("interrupted (" + SignalName(signo) + ")",
                                   Interrupted{InterruptExitStatus(signo)}));
  };
  LogFollower follower([](std::string_view text) { WriteStdout(text); });
  bool first = true;
  int failures = 0;
  for (;;) {
    if (ctx->Done()) return interrupted();
    auto round = FetchRound(channel, ctx, opts.job_set_id);
    if (!round) {
      if (ctx->Done()) return interrupted();
      if (IsPlatformRefusal(round.error()) || ++failures > kMaxFollowFailures) {
        return Fail(ReportedLookFailure(round.error()));
      }
      WriteStderr(fmt::format("logs: fetch failed ({} in a row), trying again: {}\n", failures,
                              MaskSecretsInText(round.error().text())));
    } else {
      failures = 0;
      if (first) {
        WriteStdout(FirstPart(round->log, opts.tail));
        follower.Prime(round->log);
        first = false;
      } else {
        follower.Update(round->log);
      }
      if (round->ended) return Ok();
    }
    if (!RealClock().Sleep(ctx, kFollowInterval)) return interrupted();
  }
}

}  // namespace

CLI::App* AddLogsCommand(CLI::App& root, LogsOptions* o) {
  CLI::App* cmd = AddCommand(root, "logs", "Print a job set's training log",
                             "Print a job set's training log as the platform holds it, without "
                             "fetching its results; -f follows it until the job set ends");
  cmd->add_option("jobsetid", o->job_set_id, "id of the job set (printed by train)")->required();
  AddIntegerOption(*cmd, "--tail", &o->tail, 0, std::numeric_limits<int64_t>::max(),
                   "print only the last N lines");
  cmd->add_flag("-f,--follow", o->follow,
                "keep printing what the log gains until the job set ends (or Ctrl-C)");
  return cmd;
}

Status RunLogs(const LogsOptions& opts, const CommandEnvironment& env) {
  if (opts.job_set_id.empty()) return Fail("job set id is required");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A follow ends on Ctrl-C: the watch must start before any thread does.
  std::unique_ptr<InterruptWatch> watch;
  if (opts.follow) {
    auto w = InterruptWatch::Start(cancel);
    if (w) {
      watch = std::move(*w);
    } else {
      LogLine("interrupts are not handled: " + w.error().text());
    }
  }
  // Standard output holds the log only.
  const std::shared_ptr<Reporter> reporter = OwnOutputReporter();
  auto settings = ReadPlatformSettings(ctx, env, reporter);
  if (!settings) return Fail(settings.error());
  std::shared_ptr<ConfigReader> reader = settings->reader;

  Status result = [&]() -> Status {
    auto channel = LogInForLook(*settings->api, ctx, reporter);
    if (!channel) return Fail(ReportedLookFailure(channel.error()));
    if (opts.follow) return Follow(opts, *channel, ctx, watch.get());
    auto log = JobSetLog(*channel, ctx, opts.job_set_id);
    if (!log && IsPlatformRefusal(log.error())) {
      // The log exchange's refusal does not say whether the job set exists; its details do.
      auto details = JobSetDetails(*channel, ctx, opts.job_set_id, kMainJob);
      if (!details && LookFailureStatus(details.error()) == 2) {
        return Fail(ReportedLookFailure(details.error()));
      }
    }
    if (!log) return Fail(ReportedLookFailure(log.error()));
    WriteStdout(FirstPart(*log, opts.tail));
    return Ok();
  }();
  reader->Close();
  cancel();
  return result;
}

}  // namespace orvalo
