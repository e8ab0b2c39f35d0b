// The root command: the program's command parser with the `train` and `server` commands.
#pragma once

#include <string>
#include <vector>

namespace orvalo {

// The four proxy lines printed at start: a title line, then "HTTP_PROXY: <value>",
// "HTTPS_PROXY: ...", "http_proxy: ...", "https_proxy: ..." (empty when unset). Credentials
// inside a proxy address are masked.
[[nodiscard]] std::vector<std::string> ProxyLines();

// Runs the command parser on the process arguments and the chosen command's run function.
// Returns the exit status: 0 after help or a successful run, 2 when the parser reports an
// error or the run function returns one (reported with the command's usage on the error
// stream). Run functions end the process themselves with status 1 on start-up failures.
[[nodiscard]] int Execute(int argc, const char* const* argv);

}  // namespace orvalo
