#include <fmt/format.h>

#include <cstdlib>

#include "base/output.h"
#include "cmd/server.h"
#include "router/router.h"

namespace orvalo {

Status RunServer(int port) {
  HTTPServerOptions options;
  options.address = "0.0.0.0";
  options.port = static_cast<uint16_t>(port);
  if (port < 0 || port > 65535) {
    // Nothing can listen there; the same exit as any other failure to listen.
    Logf("Server failed to start: invalid port {}", port);
    std::exit(1);
  }

  auto server = SetupRouter(options);
  if (!server) return Fail(server.error());

  std::string addr = fmt::format("0.0.0.0:{}", port);
  Printf("Starting HTTP server on {}\n", addr);
  if (Status st = (*server)->Start(); !st) {
    LogFatal("Server failed to start: " + st.error().text());
  }
  (*server)->Wait();
  // Serving ends only when the listener fails.
  LogFatal("Server failed to start: the listener stopped");
}

}  // namespace orvalo
