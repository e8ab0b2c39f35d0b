#include "base/output.h"
#include "cmd/root.h"

int main(int argc, char** argv) {
  // The proxy settings come first, whatever the command line holds.
  for (const std::string& line : orvalo::ProxyLines()) orvalo::PrintLine(line);
  return orvalo::Execute(argc, argv);
}
