// Helpers the commands share on top of the option parser (CLI11).
//
// - ParseInteger: integer option values as users write them on command lines: decimal,
//   "0x"/"0o"/"0b" prefixes, a leading "0" for octal and "_" between digits, with an
//   explicit range check (the parser's own conversion silently caps values beyond 64 bits).
// - NormalizeArgs: rewrites the two spellings the parser reads differently from common
//   usage: "--name=" (an explicitly empty value, which the parser would treat as missing)
//   and "-n=value" (where the parser would keep the "=" in the value).
// - Command texts: every command has a short text (shown in its parent's command list) and
//   a long text (shown at the top of its own help); AddCommand registers both.
//
// All functions are pure or act only on the CLI::App they are given; not thread-safe with
// respect to the same App.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvalo {

// Parses a signed integer that must fit in [min, max]. The error text says why
// ("invalid syntax" or "value out of range").
[[nodiscard]] Result<int64_t> ParseInteger(std::string_view text, int64_t min, int64_t max);

// Adds an integer option bound to *target. A value that ParseInteger refuses is a parser
// error (CLI::ConversionError). Given several times, the last value counts.
CLI::Option* AddIntegerOption(CLI::App& cmd, const std::string& names, int64_t* target, int64_t min,
                              int64_t max, const std::string& help);

// Adds a text option bound to *target; given several times, the last value counts.
CLI::Option* AddTextOption(CLI::App& cmd, const std::string& names, std::string* target,
                           const std::string& help);

// The process arguments after the program name, in order, with "--name=" turned into
// "--name" "" and "-n=value" into "-n" "value". Arguments after a lone "--" stay as given.
[[nodiscard]] std::vector<std::string> NormalizeArgs(int argc, const char* const* argv);

// Help formatter that shows each command's long text at the top of its own help.
class CommandFormatter : public CLI::Formatter {
 public:
  void SetLongText(const CLI::App* app, std::string text) { long_texts_[app] = std::move(text); }
  std::string make_description(const CLI::App* app) const override;

 private:
  std::map<const CLI::App*, std::string> long_texts_;
};

// Adds a sub-command with its short and long texts. The parent must use a CommandFormatter
// (set on the root before any sub-command is added; sub-commands inherit it).
CLI::App* AddCommand(CLI::App& parent, const std::string& name, const std::string& short_text,
                     const std::string& long_text);

}  // namespace orvalo
