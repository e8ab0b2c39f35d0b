/*
 * Turns the option texts of `train` into one RunConfig and starts the launch with it. RunTrain
 * merges the spec file, leaves early for a dry run, then parses, prints, validates and launches
 * inside one lambda, so that a failure in one of these steps still reaches the code that closes
 * the run's summary and identity. parseParams decodes the JSON options in a fixed order and hands
 * the run arguments to ParseRunArgs, which relies on the trimming and key helpers at the top. The
 * summary and the identity are shared pointers, either of which may be null; the launch hooks hold
 * their own references to them.
 */
#include "cmd/run.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/fs_util.h"
#include "base/output.h"
#include "cmd/cli_support.h"
#include "cmd/command_output.h"
#include "cmd/dry_run.h"
#include "cmd/exit_status.h"
#include "cmd/interrupt.h"
#include "cmd/launch.h"
#include "cmd/secret_text.h"
#include "cmd/spec_file.h"
#include "cmd/summary.h"
#include "models/record.h"
#include "models/validator.h"

namespace orvalo {
namespace {

// Run-argument keys that the job gets from elsewhere and that a user may not override.
constexpr std::array<std::string_view, 3> exclude_key = {"dataset", "model_name", "model_output"};

// The match is exact and case-sensitive: "dataset" is excluded, while "Dataset" or "--dataset" is
// not. The caller therefore trims the key and strips its dashes first.
bool isContainExcludeKey(std::string_view key) {
  for (std::string_view k : exclude_key) {
    if (k == key) return true;
  }
  return false;
}

// White space as Unicode defines it, as UTF-8 byte sequences: the ASCII blanks, NEL, NBSP,
// and the space separators of the higher planes.
constexpr std::array<std::string_view, 25> kSpaces = {" ",
                                                      "\t",
                                                      "\n",
                                                      "\v",
                                                      "\f",
                                                      "\r",
                                                      "\xC2\x85",
                                                      "\xC2\xA0",
                                                      "\xE1\x9A\x80",
                                                      "\xE2\x80\x80",
                                                      "\xE2\x80\x81",
                                                      "\xE2\x80\x82",
                                                      "\xE2\x80\x83",
                                                      "\xE2\x80\x84",
                                                      "\xE2\x80\x85",
                                                      "\xE2\x80\x86",
                                                      "\xE2\x80\x87",
                                                      "\xE2\x80\x88",
                                                      "\xE2\x80\x89",
                                                      "\xE2\x80\x8A",
                                                      "\xE2\x80\xA8",
                                                      "\xE2\x80\xA9",
                                                      "\xE2\x80\xAF",
                                                      "\xE2\x81\x9F",
                                                      "\xE3\x80\x80"};

// Returns a view into the caller's bytes, so it must not outlive them. Text of white space alone
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  // Each pass removes one space and starts over, because the next one may be a different sequence;
  // a pass that matches nothing ends the loop. Comparing whole sequences keeps a multi-byte
  // character from being cut in half.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::string_view sp : kSpaces) {
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// `text` goes into the message as it is, so a caller whose option can hold secrets masks it
// beforehand, and cleans `cause` too, since its text is quoted as well.
Error DecodeFailure(std::string_view what, std::string_view text, const Error& cause) {
  return Error::Wrapped(
      fmt::format("failed to unmarshal {}:{}, error:{}", what, text, cause.text()), cause);
}

// The decoder's report about a code record, safe to print: secrets masked, and without the
// parser's "last read" excerpt, which can hold a piece of a secret without its key (the
// masked option text is in the same message anyway).
Error SafeCodeCause(const Error& cause) {
  // The excerpt is cut off before masking; a text without the marker is kept whole. The result is
  // a new Error built from the text alone, so the unmasked cause does not travel along inside it.
  std::string text = cause.text();
  if (size_t pos = text.find("; last read: "); pos != std::string::npos) text.resize(pos);
  return Error(MaskSecretsInText(text));
}

}  // namespace

CLI::App* AddTrainCommand(CLI::App& root, TrainOptions* o, std::vector<std::string>* args) {
  CLI::App* cmd = AddCommand(root, "train", "Run an remote ML task",
                             "Execute an remote ML task with specified parameters");
  AddTextOption(*cmd, "-c,--code_config", &o->code_config,
                "代码配置，支持私有仓库和公有仓库，私有仓库填写ssh地址，公有仓库填写https git地址");
  AddTextOption(*cmd, "-r,--resource", &o->resource, "资源规格 (required)")->required();
  // The bounds are those of the type, so 0 and negative ids get past the parser.
  AddIntegerOption(*cmd, "-i,--image", &o->image, std::numeric_limits<int64_t>::min(),
                   std::numeric_limits<int64_t>::max(), "运行镜像 (required)")
      ->required();
  AddTextOption(*cmd, "-t,--resource_type", &o->resource_type, "资源类型");
  AddTextOption(*cmd, "-m,--command", &o->command, "启动命令 (required)")->required();
  AddTextOption(*cmd, "-a,--run_args", &o->run_args, "运行参数 (格式: key1=value1,key2=value2)");
  AddTextOption(*cmd, "-d,--dataset", &o->dataset, "选择数据集 (required)")->required();
  AddTextOption(*cmd, "-n,--model_name", &o->model_name, "选择模型");
  AddTextOption(*cmd, "-o,--task_output", &o->task_output, "任务输出目录")->required();
  AddTextOption(*cmd, "-l,--remote_log", &o->remote_log, "任务输出目录");
  cmd->add_flag("-f,--follow-log", o->follow_log,
                "echo the training log on the error stream while the task runs");
  AddTrainExtraOptions(*cmd, o);
  cmd->add_option("args", *args, "Positional arguments (printed, otherwise unused)");
  return cmd;
}

Status RunTrain(const TrainOptions& given, const std::vector<std::string>& args,
                const CommandEnvironment& env) {
  // Before the first line: with --json standard output holds the one object alone.
  if (given.json) PrintedLinesToErrorStream(true);
  Printf("run called, args is {}", MaskSecretsInText(TextValues(args)));
  auto merged = ApplySpecFile(given);
  if (!merged) return Fail(NothingSubmitted(merged.error()));
  const TrainOptions& opts = *merged;
  // Leaves before the report is started and before parseParams, which would create a temporary
  // directory.
  if (opts.dry_run) return RunDryRun(opts, env);
  auto report = StartRunReport("train", opts.summary_json, opts.task_output, env.remoteLogDir);
  if (!report) return Fail(NothingSubmitted(report.error()));
  const std::shared_ptr<RunSummary>& summary = *report;
  const std::shared_ptr<Reporter> reporter = RunReporter(opts.quiet);
  // Null without --json; each use below checks for that.
  const auto identity =
      opts.json ? std::make_shared<RunIdentity>(opts.task_output) : std::shared_ptr<RunIdentity>();
  // The lambda runs first and its result passes through FinishRunReport, so a return from the
  // middle of it, such as a parse error, is still reported to the summary.
  Status result = FinishRunReport(summary, [&]() -> Status {
    auto cfg = parseParams(opts);
    if (!cfg) return Fail(Reported("Failed to parse parameters: " + cfg.error().text(), 1));
    // Printed before the validation, so a configuration that is then refused has already been
    // shown.
    printParams(*cfg, *reporter);
    if (Status st = ValidateConfig(*cfg); !st) {
      return Fail(Reported("Validation error: " + st.error().text(), 1));
    }
    LaunchOptions launch{.followLog = opts.follow_log,
                         .detach = opts.detach,
                         .observe = {},
                         .beforeExitAtOnce = {},
                         .reporter = reporter};
    if (summary) {
      launch.observe = summary->Stages();
      if (opts.detach) summary->SetDetached();
      // The hook captures the shared pointer by value, which keeps the summary alive for as long
      // as the launch holds the hook.
      launch.beforeExitAtOnce = [summary](int signo) { summary->FinishInterrupted(signo); };
    }
    // Must follow the summary's block: it wraps the observer and the hook set there, and in the
    // other order the summary's assignments would replace the identity's.
    if (identity) {
      launch.observe = identity->Observe(std::move(launch.observe));
      // `then` takes over the summary's hook, which is empty when there is no summary, hence the
      // check. The identity is written here as well because the write after the lambda happens
      // only if the launch returns.
      launch.beforeExitAtOnce = [identity, then = std::move(launch.beforeExitAtOnce)](int signo) {
        if (then) then(signo);
        identity->SetReason("interrupted (" + SignalName(signo) + ")");
        identity->Write();
      };
    }
    return RunTrainingLaunch(*cfg, env, launch);
  }());
  if (identity) {
    identity->SetOutcome(result);
    identity->Write();
  }
  return result;
}

Result<RunConfig> parseParams(const TrainOptions& opts) {
  // Decoded before the temporary directory is made, so a malformed code option leaves no directory
  // behind.
  auto code = DecodeJson<CodeConfig>(opts.code_config);
  if (!code) {
    return Fail(DecodeFailure("codeConfig", MaskSecretsInText(opts.code_config),
                              SafeCodeCause(code.error())));
  }

  auto dir = fsutil::MakeCodeTempDir();
  if (!dir) {
    return Fail(
        Error::Wrapped("failed to create temp dir:, error:" + dir.error().text(), dir.error()));
  }
  // Replaces whatever mount path the option's JSON may have set.
  code->MountPath = *dir;

  auto resource = DecodeJson<ResourceConfig>(opts.resource);
  if (!resource) return Fail(DecodeFailure("resourceConfig", opts.resource, resource.error()));

  auto dataset = DecodeJson<DataResourceConfig>(opts.dataset);
  if (!dataset) return Fail(DecodeFailure("datasetConfig", opts.dataset, dataset.error()));

  // An empty option skips the decoder and leaves the record at its defaults; the dataset, in
  // contrast, is decoded even when empty.
  DataResourceConfig model;
  if (!opts.model_name.empty()) {
    auto decoded = DecodeJson<DataResourceConfig>(opts.model_name);
    if (!decoded) return Fail(DecodeFailure("modelConfig", opts.model_name, decoded.error()));
    model = std::move(*decoded);
  }

  auto arg_list = DecodeJson<std::vector<std::string>>(opts.run_args, "run_args");
  if (!arg_list) return Fail(DecodeFailure("runArgsConfig", opts.run_args, arg_list.error()));

  auto run_args = ParseRunArgs(*arg_list);
  if (!run_args) {
    return Fail(Error::Wrapped(fmt::format("failed to parse runArgsConfig:{}, error:{}",
                                           opts.run_args, run_args.error().text()),
                               run_args.error()));
  }

  RunConfig cfg;
  cfg.CodeConfig_ = std::move(*code);
  cfg.Resource = std::move(*resource);
  cfg.Image = opts.image;
  cfg.Command = opts.command;
  cfg.Dataset = std::move(*dataset);
  cfg.ModelName = std::move(model);
  cfg.RunArgs = std::move(*run_args);
  cfg.TaskOutput = opts.task_output;
  return cfg;
}

// One bad element fails the whole call, and the pairs read before it are discarded. For example "
// --lr = 0.1" gives the key "lr" with the value "0.1".
Result<std::map<std::string, std::string>> ParseRunArgs(const std::vector<std::string>& args) {
  std::map<std::string, std::string> out;
  for (const std::string& arg : args) {
    size_t eq = arg.find('=');
    // The second search starts after the first "=": "lr=0.1" passes, "lr" and "a=b=c" fail. An
    // empty side is accepted, so "=5" is stored under an empty key. The test precedes the
    // exclusion, so "dataset=a=b" fails instead of being dropped.
    if (eq == std::string::npos || arg.find('=', eq + 1) != std::string::npos) {
      return Fail("failed to parse runArgs: " + arg);
    }
    std::string_view key = TrimSpace(std::string_view(arg).substr(0, eq));
    // Comes after the trim, or blanks before the dashes would hide them. Only one pair goes:
    // "----x" becomes "--x".
    if (key.starts_with("--")) key.remove_prefix(2);
    std::string_view value = TrimSpace(std::string_view(arg).substr(eq + 1));
    // Tested on the bare key, so "--dataset=x" is dropped like "dataset=x", without a message.
    if (isContainExcludeKey(key)) continue;
    // Copies both views, which point into `arg`, into strings the map owns.
    out[std::string(key)] = std::string(value);
  }
  return out;
}

// Runs on a configuration not yet validated, so it must cope with empty or odd values. The task
// output directory is not among the lines.
void printParams(const RunConfig& cfg, Reporter& reporter) {
  constexpr ReportLevel kDetail = ReportLevel::kDetail;
  reporter.Line(kDetail, "Starting remote ML task with configuration:");
  reporter.Linef(kDetail, "Code Config: {}", TextWithNames(cfg.CodeConfig_));
  reporter.Linef(kDetail, "Resource: {}", TextWithNames(cfg.Resource));
  reporter.Linef(kDetail, "Image: {}", cfg.Image);
  reporter.Linef(kDetail, "Command: {}", cfg.Command);
  reporter.Linef(kDetail, "Dataset: {}", TextWithNames(cfg.Dataset));
  reporter.Linef(kDetail, "Model Name: {}", TextWithNames(cfg.ModelName));
  reporter.Linef(kDetail, "Run Args: {}", TextValues(cfg.RunArgs));
}

}  // namespace orvalo
