/*
 * Copies text in runs: unchanged bytes are appended in one piece, and each control byte between
 * them is replaced by its escape.
 */
#include "base/escape.h"

namespace orvalo {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

void AppendEscapedControl(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run of bytes not yet appended
  for (size_t i = 0; i < text.size(); i++) {
    // Unsigned, since a negative char from UTF-8 text would compare below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsControl(c)) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  // When the text ends in a control byte, plain equals size() and this appends nothing.
  out.append(text.substr(plain));
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedControl(out, text);
  return out;
}

}  // namespace orvalo
