// The last lines of a file, read from its end: a log copy can be gigabytes long and only
// its end is wanted, so memory stays bounded by the lines asked for (and a cap), whatever
// the file's size.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace orvalo {

// The last `lines` lines of the file at `path`, as they stand in it (each ending with its
// newline; a last line without one is one of the lines). At most `maxBytes` bytes are
// returned: when the lines are longer, the text starts inside the first of them. An
// empty file, or `lines` 0, gives empty text; a file that cannot be opened or read is an
// error naming the path.
[[nodiscard]] Result<std::string> ReadLastLines(const std::string& path, size_t lines,
                                                size_t maxBytes = 1 << 20);

// The last `lines` lines of `text`, by the same rule (without a byte limit).
[[nodiscard]] std::string LastLines(const std::string& text, size_t lines);

}  // namespace orvalo
