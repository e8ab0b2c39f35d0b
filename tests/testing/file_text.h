// Reading a whole file in tests: a written result, a log, a record under /proc.
#pragma once

#include <filesystem>
#include <string>

namespace orvalo::testing {

// The bytes of the file at `path`, unchanged; empty text when it cannot be read (a file
// that is not there yet, a process that has gone), so a caller that must tell these apart
// checks for the file itself.
std::string ReadFileText(const std::filesystem::path& path);

}  // namespace orvalo::testing
