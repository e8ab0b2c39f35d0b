// What a command prints besides its own lines, decided in one place: the start-up block of
// proxy settings (the banner) and the reporter its services speak through.
//
// The banner rule. Every command declares where its banner goes:
//   - standard output: `train`, `attach` and `server`, whose output a person reads;
//   - none: commands whose output is for scripts (`status`, with or without --json), and so
//     every later read-only command;
//   - the error stream: for a command whose standard output must hold one JSON document
//     while its other lines, the banner among them, go to the error stream (`train` and
//     `attach` with --json).
// The place is taken after the command line is parsed, from what it asks for: a command's
// run gets its command's place; help, a parser error and the bare root get the banner on
// standard output before anything else; `--version` gets none (its one line is all).
#pragma once

#include <memory>

#include "base/reporter.h"
#include "cmd/environment.h"

namespace orvalo {

enum class BannerPlace { kStandardOutput, kNone, kErrorStream };

// What a parsed command line asks for, as far as the banner goes.
enum class Invocation {
  kRun,   // a command runs: its own place
  kHelp,  // help, or the root without a command
  kParseError,
  kVersion,
};

// The banner's place for `invocation`; `declared` is the place of the command that runs
// (used for kRun only).
[[nodiscard]] BannerPlace BannerPlaceFor(Invocation invocation, BannerPlace declared);

// Prints the proxy lines of `env` (ProxyLines) at `place`, as plain lines.
void PrintBanner(BannerPlace place, const EnvironmentLookup& env);

// The reporter of a `train` or `attach` run on the terminal: every report, or with `quiet`
// every report from progress on (no dumps, no per-poll lines).
[[nodiscard]] std::shared_ptr<Reporter> RunReporter(bool quiet);

// The reporter of a command whose standard output holds only its own lines (`status`, the
// dry run): the services' plain lines are dropped whatever their level; a warning or error
// logged on the error stream (settings read from a stale copy) still shows there.
[[nodiscard]] std::shared_ptr<Reporter> OwnOutputReporter();

}  // namespace orvalo
