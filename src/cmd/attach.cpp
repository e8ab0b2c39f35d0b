#include "cmd/attach.h"

#include <CLI/CLI.hpp>

#include "cmd/cli_support.h"
#include "cmd/launch.h"

namespace orvalo {

CLI::App* AddAttachCommand(CLI::App& root, AttachOptions* o) {
  CLI::App* cmd = AddCommand(root, "attach", "Follow a submitted remote ML task to its results",
                             "Poll an existing job set, copy its training log and fetch its "
                             "results, as the second half of train would");
  cmd->add_option("jobsetid", o->job_set_id, "id of the job set (printed by train)")->required();
  AddTextOption(*cmd, "-o,--task_output", &o->task_output, "任务输出目录")->required();
  cmd->add_flag("-f,--follow-log", o->follow_log, "echo the training log on the error stream");
  return cmd;
}

Status RunAttach(const AttachOptions& opts) {
  if (opts.job_set_id.empty()) return Fail("job set id is required");
  if (opts.task_output.empty()) return Fail("task output directory is required");
  return RunAttachLaunch(opts.job_set_id, opts.task_output, {.followLog = opts.follow_log});
}

}  // namespace orvalo
