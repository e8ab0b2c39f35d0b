// The root command: the program's command parser with the `train` and `server` commands.
#pragma once

#include <string>
#include <vector>

#include "cmd/environment.h"

namespace orvalo {

// Runs the command parser on the process arguments and the chosen command's run function,
// with the environment `env`. The banner (the proxy lines of `env`) is printed after the
// parse, where the rule of cmd/command_output.h puts it. Returns the exit status: 0 after help or a
// successful run, the status an error carries (cmd/exit_status.h), 2 for an invalid setting of the
// environment (one line) and when the parser reports an error or the run function returns
// one without a status (reported with the command's usage on the error stream).
//
// `*abandon` is set when threads of the command may still be running and using its
// services (the server after its drain): the caller then ends the process without
// destroying anything (_exit).
[[nodiscard]] int Execute(int argc, const char* const* argv, const EnvironmentLookup& env,
                          bool* abandon);

}  // namespace orvalo
