// The check, before anything is uploaded, that a run's output directory can receive the
// results: a run lasts hours, and finding out only at the download that the directory
// cannot be written loses the results' fetch (and the real cause) at the very end.
#pragma once

#include <string>

#include "base/error.h"

namespace orvalo {

// Creates `dir` (and its parents, mode 0755) when missing and proves it writable by
// creating and removing a file in it. The error names the directory and the cause as the
// system reports it, e.g. "output directory /ro/out cannot be written: mkdir /ro/out:
// read-only file system". Leaves the directories it created in place.
[[nodiscard]] Status CheckOutputWritable(const std::string& dir);

// The same check for any directory a run writes to; `what` names it in the error
// ("log copy directory /remote-logs cannot be written: ...").
[[nodiscard]] Status CheckDirectoryWritable(const std::string& dir, const std::string& what);

}  // namespace orvalo
