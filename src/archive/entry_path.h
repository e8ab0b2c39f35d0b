// The path-safety checks of archive entries: every entry must stay inside the output
// directory, and nothing is written through a symbolic link.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvalo::unpack {

// The non-empty components of a slash-separated path, "." left out.
std::vector<std::string> SplitPath(std::string_view p);

// The first `count` components joined with "/".
std::string JoinPath(const std::vector<std::string>& parts, size_t count);

// The entry's name as components relative to the output directory; an error for an empty or
// absolute name and for one holding "..".
[[nodiscard]] Result<std::vector<std::string>> EntryComponents(const std::string& name);

// A symbolic link's target, seen from the link's directory, must stay inside the output
// directory: relative, and only leading ".." components (a ".." after a name could climb
// back out through another link), no more of them than the link's depth.
[[nodiscard]] Status CheckSymlinkTarget(const std::string& name,
                                        const std::vector<std::string>& linkParts,
                                        const std::string& target);

// Fails when one of the first `count` components below `root` is a symbolic link (writing
// through it could land outside), or is something other than a directory.
[[nodiscard]] Status CheckNoLinkOnTheWay(const std::string& root,
                                         const std::vector<std::string>& parts, size_t count,
                                         const std::string& name);

}  // namespace orvalo::unpack
