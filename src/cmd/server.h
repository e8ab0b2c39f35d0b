// The `server` command: its option and its run function.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace CLI {
class App;
}

namespace orvalo {

// The values of the `server` options, filled once by the option parser.
struct ServerOptions {
  int64_t port = 8080;
};

// Registers `server` on `root` with its `port` option bound to *opts, which must outlive
// the parse. Positional arguments are accepted and ignored. Returns the sub-command.
CLI::App* AddServerCommand(CLI::App& root, ServerOptions* opts);

// Serves the HTTP API on all interfaces at `port` until the process is stopped. Returns an
// error (the command line then ends with status 2) when the service cannot be set up;
// failures to start or run the listener are logged and end the process with status 1.
[[nodiscard]] Status RunServer(int port);

}  // namespace orvalo
