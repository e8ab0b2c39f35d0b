/*
 * Declares the attach command line and runs it. RunAttach checks its two required values, starts
 * the run report, and connects the report and, with --json, the run identity to the launch through
 * one LaunchOptions. The result of the launch then passes through the report and the identity
 * before it is returned.
 */
#include "cmd/attach.h"

#include <CLI/CLI.hpp>

#include "base/output.h"
#include "cmd/cli_support.h"
#include "cmd/command_output.h"
#include "cmd/exit_status.h"
#include "cmd/launch.h"
#include "cmd/summary.h"

namespace orvalo {

CLI::App* AddAttachCommand(CLI::App& root, AttachOptions* o) {
  CLI::App* cmd = AddCommand(root, "attach", "Follow a submitted remote ML task to its results",
                             "Poll an existing job set, copy its training log and fetch its "
                             "results, as the second half of train would");
  cmd->add_option("jobsetid", o->job_set_id, "id of the job set (printed by train)")->required();
  AddTextOption(*cmd, "-o,--task_output", &o->task_output, "任务输出目录")->required();
  cmd->add_flag("-f,--follow-log", o->follow_log, "echo the training log on the error stream");
  AddReportOptions(*cmd, &o->quiet, &o->summary_json);
  AddRunJsonOption(*cmd, &o->json);
  return cmd;
}

Status RunAttach(const AttachOptions& opts, const CommandEnvironment& env) {
  if (opts.job_set_id.empty()) return Fail("job set id is required");
  if (opts.task_output.empty()) return Fail("task output directory is required");
  // Before the first line: with --json standard output holds the one object alone.
  if (opts.json) PrintedLinesToErrorStream(true);
  auto report = StartRunReport("attach", opts.summary_json, opts.task_output, env.remoteLogDir);
  if (!report) return Fail(report.error());
  LaunchOptions launch{.followLog = opts.follow_log, .reporter = RunReporter(opts.quiet)};
  // The report may hold a null summary; the launch then runs without these hooks.
  if (const std::shared_ptr<RunSummary>& summary = *report) {
    summary->SetJobSetID(opts.job_set_id);
    launch.observe = summary->Stages();
    // Captures the shared pointer by value, so the summary lives as long as the hook.
    launch.beforeExitAtOnce = [summary](int signo) { summary->FinishInterrupted(signo); };
  }
  std::shared_ptr<RunIdentity> identity;
  if (opts.json) {
    identity = std::make_shared<RunIdentity>(opts.task_output);
    identity->SetJobSetID(opts.job_set_id);
    // Wraps the observer already set, so this has to follow the summary's assignment, which would
    // otherwise replace it.
    launch.observe = identity->Observe(std::move(launch.observe));
  }
  Status result =
      FinishRunReport(*report, RunAttachLaunch(opts.job_set_id, opts.task_output, env, launch));
  if (identity) {
    // Uses the status returned by FinishRunReport, so the written outcome and the command's own
    // result agree.
    identity->SetOutcome(result);
    identity->Write();
  }
  return result;
}

}  // namespace orvalo
