#include <unistd.h>

#include <cstdio>

#include "base/output.h"
#include "cmd/environment.h"
#include "cmd/root.h"
#include "cmd/status.h"

int main(int argc, char** argv) {
  const orvalo::EnvironmentLookup env = orvalo::ProcessEnvironment();
  // The proxy settings come first, whatever the command line holds (except where standard
  // output is to hold one JSON object alone).
  if (!orvalo::WantsJsonOutput(argc, argv)) {
    for (const std::string& line : orvalo::ProxyLines(env)) orvalo::PrintLine(line);
  }
  bool abandon = false;
  const int status = orvalo::Execute(argc, argv, env, &abandon);
  if (abandon) {
    // Request threads given up after the server's drain may still use the services: end
    // without destroying them.
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}
