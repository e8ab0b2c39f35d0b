// The `server` command: its option and its run function.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "cmd/environment.h"

namespace CLI {
class App;
}

namespace orvalo {

// The values of the `server` options, filled once by the option parser.
struct ServerOptions {
  int64_t port = 8080;
  bool portGiven = false;        // -p/--port was on the command line (it wins over ORVALO_PORT)
  std::string host = "0.0.0.0";  // the address to listen on; all interfaces by default
  bool hostGiven = false;        // --host was on the command line (it wins over ORVALO_HOST)
  std::string tokenFile;         // file holding the API token; empty: ORVALO_SERVER_TOKEN
};

// Registers `server` on `root` with its options bound to *opts, which must outlive the
// parse. Positional arguments are accepted and ignored. Returns the sub-command.
CLI::App* AddServerCommand(CLI::App& root, ServerOptions* opts);

// Serves the HTTP API on `host` at `port` until the process is stopped, with the settings
// of `env` (read once, at start). Returns an error when the service cannot be set up: a
// wrong command line (the usage follows, status 2); an invalid setting of the environment
// (one line, status 2); a token file that cannot be used, settings that cannot be read, a
// port that cannot be bound (one line, status 1). After a stop signal and the drain it
// returns Ok (status 0), and the error "the listener stopped" (status 1) when serving
// ended on its own; both set `*abandon` (threads may still use the services).
[[nodiscard]] Status RunServer(const ServerOptions& opts, const EnvironmentLookup& env,
                               bool* abandon);

}  // namespace orvalo
