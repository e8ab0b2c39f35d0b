// Control characters of untrusted text made visible, for lines that people and tools read.
//
// Text from a caller or a peer placed inside a printed line must not end that line (and so
// start one that looks like the program's own) or drive the terminal that shows it. The
// escaped form keeps such text on its line and readable:
//
//   LF -> \n    CR -> \r    TAB -> \t
//   every other byte below 0x20, and 0x7f (DEL) -> \xHH, two lowercase hex digits (ESC: \x1b)
//
// All other bytes are kept as they are: printable ASCII, and bytes from 0x80 up, so UTF-8 text
// (Chinese messages) reads as before. A backslash is not doubled either, so text without
// control characters is printed exactly as given; the escaped form is for reading, and is not
// meant to be turned back into the original bytes.
#pragma once

#include <string>
#include <string_view>

namespace orvalo {

// Appends `text` to `out` with its control characters escaped.
void AppendEscapedControl(std::string& out, std::string_view text);

// `text` with its control characters escaped.
std::string EscapeControl(std::string_view text);

}  // namespace orvalo
