// The `server` command: its option and its run function.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace CLI {
class App;
}

namespace orvalo {

// The values of the `server` options, filled once by the option parser.
struct ServerOptions {
  int64_t port = 8080;
  std::string host = "0.0.0.0";  // the address to listen on; all interfaces by default
  std::string tokenFile;         // file holding the API token; empty: ORVALO_SERVER_TOKEN
};

// Registers `server` on `root` with its options bound to *opts, which must outlive the
// parse. Positional arguments are accepted and ignored. Returns the sub-command.
CLI::App* AddServerCommand(CLI::App& root, ServerOptions* opts);

// Serves the HTTP API on `host` at `port` until the process is stopped. Returns an error
// (the command line then ends with status 2) when the service cannot be set up; an invalid
// connection deadline or body budget in the environment (ORVALO_HEADER_TIMEOUT,
// ORVALO_BODY_TIMEOUT, ORVALO_IDLE_TIMEOUT, ORVALO_BODY_BUDGET) is logged as one line and
// ends it with status 2 as well; a token file that cannot be used, and failures to start or
// run the listener, are logged and end the process with status 1.
[[nodiscard]] Status RunServer(const ServerOptions& opts);

}  // namespace orvalo
