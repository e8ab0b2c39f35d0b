#include "cmd/server.h"

#include <CLI/CLI.hpp>
#include <limits>
#include <string>
#include <vector>

#include "cmd/cli_support.h"

namespace orvalo {

CLI::App* AddServerCommand(CLI::App& root, ServerOptions* opts) {
  CLI::App* cmd =
      AddCommand(root, "server", "Start a HTTP server for remote task execution",
                 "Start a HTTP server that can receive requests for executing remote tasks");
  // The run function takes an int, so a value beyond it is refused here rather than cut.
  CLI::Option* port =
      AddIntegerOption(*cmd, "-p,--port", &opts->port, std::numeric_limits<int>::min(),
                       std::numeric_limits<int>::max(),
                       "Port to run the server on (without it: ORVALO_PORT, else 8080)")
          ->default_str(std::to_string(opts->port));
  CLI::Option* host =
      AddTextOption(*cmd, "--host", &opts->host,
                    "Address to listen on (without it: ORVALO_HOST, else all interfaces)")
          ->default_str(opts->host);
  cmd->parse_complete_callback([opts, port, host] {
    opts->portGiven = port->count() > 0;
    opts->hostGiven = host->count() > 0;
  });
  AddTextOption(*cmd, "--token-file", &opts->tokenFile,
                "File holding the API token callers must send as \"Authorization: Bearer "
                "<token>\" (owner-only; overrides ORVALO_SERVER_TOKEN)");
  // Positional arguments are allowed and ignored; the vector lives as long as the command.
  auto ignored = std::make_shared<std::vector<std::string>>();
  cmd->add_option_function<std::vector<std::string>>(
      "args", [ignored](const std::vector<std::string>& v) { *ignored = v; },
      "Positional arguments (ignored)");
  return cmd;
}

}  // namespace orvalo
