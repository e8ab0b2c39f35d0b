// Picking lines out of a text a test got (a metrics scrape, a log).
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace orvalo::testing {

// The lines of `text` that start with `prefix`, in order.
inline std::vector<std::string> LinesStartingWith(const std::string& text,
                                                  const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

}  // namespace orvalo::testing
