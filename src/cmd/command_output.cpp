/*
 * Maps what a command line asked for to a place for the banner, prints the banner there, and
 * builds the two terminal reporters. The place is worked out first and then passed to PrintBanner,
 * which fetches the proxy lines only when it will print them.
 */
#include "cmd/command_output.h"

#include <string>

#include "base/output.h"

namespace orvalo {

BannerPlace BannerPlaceFor(Invocation invocation, BannerPlace declared) {
  switch (invocation) {
    case Invocation::kRun:
      return declared;
    case Invocation::kHelp:
    case Invocation::kParseError:
      return BannerPlace::kStandardOutput;
    case Invocation::kVersion:
      return BannerPlace::kNone;
  }
  // Reached only by a value outside the enumerators, since each named case returns.
  return BannerPlace::kNone;
}

void PrintBanner(BannerPlace place, const EnvironmentLookup& env) {
  switch (place) {
    case BannerPlace::kNone:
      return;
    case BannerPlace::kStandardOutput:
      for (const std::string& line : ProxyLines(env)) PrintLine(line);
      return;
    case BannerPlace::kErrorStream: {
      // Joined first so that the banner goes out in one WriteStderr call.
      std::string block;
      for (const std::string& line : ProxyLines(env)) block += TextForLine(line) + "\n";
      WriteStderr(block);
      return;
    }
  }
}

std::shared_ptr<Reporter> RunReporter(bool quiet) {
  return NewTerminalReporter(
      {.minimum = quiet ? ReportLevel::kProgress : ReportLevel::kDetail, .standardOutput = true});
}

std::shared_ptr<Reporter> OwnOutputReporter() {
  return NewTerminalReporter({.minimum = ReportLevel::kWarning, .standardOutput = false});
}

}  // namespace orvalo
