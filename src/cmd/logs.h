// The `logs` command: prints a job set's training log as the platform's log exchange gives
// it, without touching its results or the local log copy. With --tail N only the last N
// lines; with -f it then follows the log, printing only the text added since (a log the
// platform rewrote is printed again from its start after the line "--- log restarted ---",
// as `train -f` does), until the job set has ended or the command is interrupted.
//
// Exit status as `status` has them: 0 when the platform answered about the job set (for an
// interrupted -f, 128 + the signal); 2 when it does not know the job set or the exchange
// failed (the reason on the error stream); 1 when the settings cannot be read. Standard
// output holds the log alone: no start-up lines, none of the services' reports.
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "cmd/environment.h"

namespace CLI {
class App;
}

namespace orvalo {

struct LogsOptions {
  std::string job_set_id;
  int64_t tail = -1;  // the number of last lines to print; -1: the whole log
  bool follow = false;
};

CLI::App* AddLogsCommand(CLI::App& root, LogsOptions* opts);

[[nodiscard]] Status RunLogs(const LogsOptions& opts, const CommandEnvironment& env);

}  // namespace orvalo
