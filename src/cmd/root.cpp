#include "cmd/root.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>

#include "base/build_info.h"
#include "base/log_line.h"
#include "base/output.h"
#include "cmd/attach.h"
#include "cmd/cli_support.h"
#include "cmd/command_output.h"
#include "cmd/completion.h"
#include "cmd/environment.h"
#include "cmd/exit_status.h"
#include "cmd/interrupt.h"
#include "cmd/list.h"
#include "cmd/logs.h"
#include "cmd/run.h"
#include "cmd/secret_text.h"
#include "cmd/server.h"
#include "cmd/status.h"
#include "cmd/summary.h"

namespace orvalo {
namespace {

constexpr const char* kRootText = "orvalo for start remote task execution";

// "Error: <message>" and the usage of the command in effect, on the error stream. The
// message is one line, escaped like every other line of a command that escapes its lines
// (the server's error may quote the database). A failed run's outcome line comes last, so
// that the reason is what stays on the screen.
void ReportError(const CLI::App& app, const std::string& message,
                 const RunOutcome* outcome = nullptr) {
  std::string text = "Error: " + TextForLine(MaskSecretsInText(message)) + "\n" + app.help();
  if (outcome != nullptr) {
    if (!text.empty() && text.back() != '\n') text += "\n";
    text += TextForLine(MaskSecretsInText(outcome->Line)) + "\n";
  }
  WriteStderr(text);
}

}  // namespace

int Execute(int argc, const char* const* argv, const EnvironmentLookup& env, bool* abandon) {
  CLI::App app{kRootText, "orvalo"};
  auto formatter = std::make_shared<CommandFormatter>();
  formatter->SetLongText(&app, kRootText);
  formatter->column_width(34);
  app.formatter(formatter);
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", VersionLine(), "Print the version, commit and build type");

  TrainOptions train_opts;
  std::vector<std::string> train_args;
  CLI::App* train = AddTrainCommand(app, &train_opts, &train_args);
  ServerOptions server_opts;
  CLI::App* server = AddServerCommand(app, &server_opts);
  AttachOptions attach_opts;
  CLI::App* attach = AddAttachCommand(app, &attach_opts);
  StatusOptions status_opts;
  CLI::App* status_cmd = AddStatusCommand(app, &status_opts);
  LogsOptions logs_opts;
  CLI::App* logs_cmd = AddLogsCommand(app, &logs_opts);
  ListOptions list_opts;
  CLI::App* list = AddListCommand(app, &list_opts);
  CompletionOptions completion_opts;
  CLI::App* completion = AddCompletionCommand(app, &completion_opts);
  // Where each command's banner goes (cmd/command_output.h).
  const std::vector<std::pair<const CLI::App*, BannerPlace>> banners = {
      {train, BannerPlace::kStandardOutput},  {server, BannerPlace::kStandardOutput},
      {attach, BannerPlace::kStandardOutput}, {status_cmd, BannerPlace::kNone},
      {logs_cmd, BannerPlace::kNone},         {list, BannerPlace::kNone},
      {completion, BannerPlace::kNone},
  };
  auto banner = [&](Invocation invocation, BannerPlace declared = BannerPlace::kNone) {
    PrintBanner(BannerPlaceFor(invocation, declared), env);
  };

  std::vector<std::string> args = NormalizeArgs(argc, argv);
  std::reverse(args.begin(), args.end());  // the parser consumes from the back
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    banner(Invocation::kHelp);
    PrintLine(app.help());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    banner(Invocation::kHelp);
    PrintLine(app.help("", CLI::AppFormatMode::All));
    return 0;
  } catch (const CLI::CallForVersion&) {
    banner(Invocation::kVersion);
    PrintLine(VersionLine());
    return 0;
  } catch (const CLI::ParseError& e) {
    banner(Invocation::kParseError);
    ReportError(app, e.what());
    return 2;
  } catch (const std::exception& e) {
    banner(Invocation::kParseError);
    ReportError(app, e.what());
    return 2;
  }

  auto parsed = std::find_if(banners.begin(), banners.end(),
                             [](const auto& command) { return command.first->parsed(); });
  if (parsed == banners.end()) {
    // The root has no run function of its own: show what it offers.
    banner(Invocation::kHelp);
    PrintLine(app.help());
    return 0;
  }
  if (server->parsed()) {
    // The server's start-up block is printed in the form of all its lines. An invalid value
    // leaves the text form; the server refuses it when it reads its settings.
    if (auto format = ReadLogFormat(env)) SetLineFormat(*format);
  }
  // With --json a run's standard output holds one JSON object: its banner goes with its
  // other lines to the error stream.
  const bool json = (train->parsed() && train_opts.json) || (attach->parsed() && attach_opts.json);
  banner(Invocation::kRun, json ? BannerPlace::kErrorStream : parsed->second);

  Status status = Ok();
  if (server->parsed()) {
    status = RunServer(server_opts, env, abandon);
  } else if (completion->parsed()) {
    status = RunCompletion(completion_opts, app);
  } else {
    // The client commands' root: the environment is read once, here, before any work.
    auto read = ReadCommandEnvironment(env);
    if (!read) {
      LogLine("Invalid setting: " + read.error().text());
      return 2;
    }
    InstallProcessSettings(*read);
    if (train->parsed()) {
      status = RunTrain(train_opts, train_args, *read);
    } else if (attach->parsed()) {
      status = RunAttach(attach_opts, *read);
    } else if (logs_cmd->parsed()) {
      status = RunLogs(logs_opts, *read);
    } else if (list->parsed()) {
      status = RunList(list_opts, *read);
    } else {
      status = RunStatus(status_opts, *read);
    }
  }
  if (!status) {
    // An interrupted run has reported itself; it ends with 128 + the signal.
    if (const Interrupted* i = status.error().find<Interrupted>()) return i->ExitStatus;
    if (const ExitWithStatus* e = status.error().find<ExitWithStatus>()) return e->Status;
    const RunOutcome* outcome = status.error().find<RunOutcome>();
    ReportError(app, status.error().text(), outcome);
    return outcome != nullptr ? outcome->ExitStatus : 2;
  }
  return 0;
}

}  // namespace orvalo
