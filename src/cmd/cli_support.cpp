/*
 * Turns raw command-line words into typed option values and help text. NormalizeArgs rewrites the
 * arguments before the parser sees them. The options registered here then hand each value either
 * to ParseInteger, which reports a refusal as a conversion error, or straight to a string. Help
 * text travels separately: AddCommand stores a long text in the formatter under the command's
 * address, and the formatter looks it up when help is printed.
 */
#include "cmd/cli_support.h"

#include <limits>
#include <memory>

namespace orvalo {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (a base prefix counts as a digit), never start or
// end the number or follow each other.
bool UnderscoresOK(std::string_view s) {
  // `saw` holds the class of the previous character: '^' nothing yet, '0' a digit or base prefix,
  // '_' an underscore, '!' anything else. "0x_1f" passes because the prefix counts as '0'; "1__2"
  // fails at its second underscore.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<int64_t> ParseInteger(std::string_view text, int64_t min, int64_t max) {
  const std::string syntax = "invalid syntax";
  const std::string range = "value out of range";
  std::string_view s = text;
  if (s.empty()) return Fail(syntax);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Fail(syntax);
  }
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" therefore falls to the octal
    // branch, where 'x' becomes digit 33 and is refused as syntax.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // For "0" this leaves no digits, so the loop is skipped and n stays 0. "08" is refused
      // because 8 is not below base 8.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  bool overflow = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Fail(syntax);
    }
    if (d >= base) return Fail(syntax);
    // Scanning goes on after an overflow so that a bad character further on is still reported as a
    // syntax error, not as a range error.
    if (overflow) continue;
    // Tested before multiplying, because unsigned arithmetic would wrap silently: n * base + d
    // fits exactly when n <= (max - d) / base.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  // Checks the whole text, not the stripped `s`: in "0_7" the digit before the underscore has
  // already been removed from `s`.
  if (underscores && !UnderscoresOK(text)) return Fail(syntax);
  if (overflow) return Fail(range);
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  int64_t v;
  if (neg) {
    if (n > kMinMagnitude) return Fail(range);
    // The magnitude 2^63 has no positive int64_t, so it cannot be cast and then negated; it maps
    // directly to the minimum.
    v = n == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  } else {
    if (n >= kMinMagnitude) return Fail(range);
    v = static_cast<int64_t>(n);
  }
  if (v < min || v > max) return Fail(range);
  return v;
}

CLI::Option* AddIntegerOption(CLI::App& cmd, const std::string& names, int64_t* target, int64_t min,
                              int64_t max, const std::string& help) {
  // The pointer is captured, not the integer, so `target` must outlive parsing. It keeps its
  // earlier value when parsing fails.
  auto assign = [target, min, max, names](const std::string& value) {
    auto parsed = ParseInteger(value, min, max);
    if (!parsed) {
      throw CLI::ConversionError("invalid argument \"" + value + "\" for \"" + names +
                                 "\": " + parsed.error().text());
    }
    *target = *parsed;
  };
  return cmd.add_option_function<std::string>(names, assign, help)
      ->type_name("INT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* AddTextOption(CLI::App& cmd, const std::string& names, std::string* target,
                           const std::string& help) {
  return cmd.add_option(names, *target, help)
      ->type_name("TEXT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

std::vector<std::string> NormalizeArgs(int argc, const char* const* argv) {
  std::vector<std::string> out;
  bool options_end = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i] != nullptr ? argv[i] : "";
    if (options_end) {
      out.push_back(std::move(a));
      continue;
    }
    if (a == "--") {
      options_end = true;
      out.push_back(std::move(a));
    } else if (a.size() > 3 && a.starts_with("--") && a.back() == '=' &&
               a.find('=') == a.size() - 1) {
      // Only a sole, trailing "=" counts: "--name=" becomes "--name" and "", while "--name=a="
      // passes through unchanged.
      a.pop_back();
      out.push_back(std::move(a));
      out.emplace_back();
    } else if (a.size() > 3 && a[0] == '-' && a[1] != '-' && a[2] == '=') {
      // "-n=5" becomes "-n" and "5"; later "=" signs stay in the value.
      out.push_back(a.substr(0, 2));
      out.push_back(a.substr(3));
    } else {
      out.push_back(std::move(a));
    }
  }
  return out;
}

std::string CommandFormatter::make_description(const CLI::App* app) const {
  auto it = long_texts_.find(app);
  if (it == long_texts_.end()) return CLI::Formatter::make_description(app);
  return it->second + "\n";
}

CLI::App* AddCommand(CLI::App& parent, const std::string& name, const std::string& short_text,
                     const std::string& long_text) {
  CLI::App* cmd = parent.add_subcommand(name, short_text);
  // Under any other formatter the long text is dropped and help falls back to the parser's own
  // description.
  if (auto f = std::dynamic_pointer_cast<CommandFormatter>(parent.get_formatter())) {
    f->SetLongText(cmd, long_text);
  }
  return cmd;
}

}  // namespace orvalo
