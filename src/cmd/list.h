// The `list` command: the job sets submitted from this machine, newest first, from the local
// history (cmd/history.h). With --json, one JSON array of the entries and nothing else on
// standard output. With --refresh, the platform of the current settings server is asked for
// the status of each listed entry of that server whose status is not final yet, and the
// answers are stored in the history before the list is printed.
//
// Exit status: 0 when the history could be read (a missing file is an empty history, a
// damaged line is skipped with one warning on the error stream); 2 when it cannot be read
// or no history file is known (neither XDG_STATE_HOME nor HOME is set); with --refresh, 1
// when the settings cannot be read and 2 when the login fails. A job set whose status
// query fails keeps its stored status, with one warning.
//
// Its output is for scripts and the shell completion: no start-up lines.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "cmd/environment.h"

namespace CLI {
class App;
}

namespace orvalo {

struct ListOptions {
  int64_t limit = 20;  // 0: every entry
  bool json = false;
  bool refresh = false;
};

CLI::App* AddListCommand(CLI::App& root, ListOptions* opts);

[[nodiscard]] Status RunList(const ListOptions& opts, const CommandEnvironment& env);

}  // namespace orvalo
