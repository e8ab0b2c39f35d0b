// Text as one word of a POSIX shell command line.
#pragma once

#include <string>

namespace orvalo {

// `text` in single quotes, a quote inside written as '\'': one word whatever it holds.
std::string SingleQuoted(const std::string& text);

// `text` as one shell word: unchanged when it holds only characters no shell treats
// specially, else SingleQuoted.
std::string ShellWord(const std::string& text);

}  // namespace orvalo
