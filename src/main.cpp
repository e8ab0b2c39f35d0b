#include <unistd.h>

#include <cstdio>

#include "cmd/environment.h"
#include "cmd/root.h"

int main(int argc, char** argv) {
  const orvalo::EnvironmentLookup env = orvalo::ProcessEnvironment();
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
