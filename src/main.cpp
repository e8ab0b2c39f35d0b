#include "base/output.h"
#include "cmd/root.h"
#include "cmd/status.h"

int main(int argc, char** argv) {
  // The proxy settings come first, whatever the command line holds (except where standard
  // output is to hold one JSON object alone).
  if (!orvalo::WantsJsonOutput(argc, argv)) {
    for (const std::string& line : orvalo::ProxyLines()) orvalo::PrintLine(line);
  }
  return orvalo::Execute(argc, argv);
}
