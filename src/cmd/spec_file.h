// The run description file of `train --spec FILE`: the values of the `train` options in one
// YAML (or JSON) document under the options' long names, the JSON-valued options as nested
// mappings and lists:
//
//   code_config: {git_url: "https://host/org/repo.git", git_branch: main}
//   resource: {clusterID: cluster-1, resources: [{type: GPU, name: A100, availableValue: 1}]}
//   image: 12
//   command: train.py
//   run_args: ["--epochs=3"]
//   dataset: {name: mnist, mount_path: /data/mnist}
//   task_output: ./results
//
// Options given on the command line take precedence over the file. Every key, nested ones
// included, must be one the option's record knows, and every value must have the record's
// type; otherwise the file is refused with the file name, the line and the key. The nested
// values are handed on as the JSON texts the options would hold, so they are decoded
// exactly as on the command line.
#pragma once

#include <string>

#include "base/error.h"
#include "cmd/run.h"

namespace CLI {
class App;
}

namespace orvalo {

// Registers --spec, --detach, --dry-run, -q/--quiet and --summary-json on the `train`
// command `cmd`, bound to *opts. With --spec, the options otherwise required may come from
// the file instead. After the parse, opts->given holds the long names of the options given.
void AddTrainExtraOptions(CLI::App& cmd, TrainOptions* opts);

// The options of `opts` with the values of its spec file added where the command line gave
// none; `opts` unchanged when it names no file. Errors: the file cannot be read or parsed,
// an unknown key or a value of the wrong type (with the line), or a required option that
// neither the command line nor the file gives.
[[nodiscard]] Result<TrainOptions> ApplySpecFile(const TrainOptions& opts);

// The option values a spec document holds: the same as ApplySpecFile's file part, from
// text; `name` is used in messages.
[[nodiscard]] Result<TrainOptions> ParseSpecText(const std::string& text, const std::string& name);

}  // namespace orvalo
