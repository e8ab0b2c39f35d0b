// The `completion` command: prints a completion script for bash or zsh, generated from the
// same option table the parser uses (the CLI::App tree), so a new command or option is
// completed without touching the script. What it completes:
//   - after `orvalo`: the commands and the root's options;
//   - after a command: its options (for a word starting with "-"), the values of an option
//     or positional argument that has a fixed set of them (a CLI::IsMember check), files
//     for the options that name a path (-o/--task_output, --spec, --summary-json,
//     --token-file), and the
//     job set ids of the local history (`orvalo list`) for the positional argument named
//     "jobsetid", whichever command declares it.
// Its output is the script alone: no start-up lines.
#pragma once

#include <string>

#include "base/error.h"

namespace CLI {
class App;
}

namespace orvalo {

struct CompletionOptions {
  std::string shell;  // "bash" or "zsh"
};

CLI::App* AddCompletionCommand(CLI::App& root, CompletionOptions* opts);

// The script for `shell` ("bash" or "zsh") completing the commands of `root`.
[[nodiscard]] std::string CompletionScript(const CLI::App& root, const std::string& shell);

[[nodiscard]] Status RunCompletion(const CompletionOptions& opts, const CLI::App& root);

}  // namespace orvalo
