// The HTTP service's scratch entries: the directories callers' code is cloned into and the
// files holding callers' ssh keys during a clone, in the server's state directory ($TMPDIR,
// else /tmp, as the server reads it at start).
//
// Each is named "orvalo-server-<pid>-..." after the server process that made it, so that a
// later server can tell the entries of a server that was killed or crashed (its process is
// gone) from those of a server still running on the same directory, and remove them.
// `orvalo train` clones into "code-..." directories of its own and is not concerned.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reporter.h"

namespace orvalo {

inline constexpr std::string_view kServerScratchPrefix = "orvalo-server-";

// A fresh private directory "<stateDir>/orvalo-server-<pid>-code-<random number>" (mode
// 0700), made exclusively. Errors as fsutil::MakePrivateTempDir.
[[nodiscard]] Result<std::string> MakeServerCodeDir(const std::string& stateDir);

// A fresh file "<stateDir>/orvalo-server-<pid>-<kind>-XXXXXX" holding `content`: mode 0600,
// created exclusively (never a name that existed, never through a link). The caller
// removes it. A file that cannot be written whole is removed again; the error says why
// ("write <path>: <reason>"), never what it was to hold.
[[nodiscard]] Result<std::string> WriteServerFile(const std::string& stateDir,
                                                  const std::string& kind,
                                                  std::string_view content);

// Removes, with everything in them, the scratch entries of this user in `stateDir` whose
// server process no longer exists, and reports one line for each (progress; a warning for
// one that cannot be removed). Entries named after this
// very process count as abandoned too (a process that got the pid of a dead server, as in
// a restarted container): call it at start, before anything is cloned.
void RemoveAbandonedServerScratch(const std::string& stateDir,
                                  Reporter& reporter = *FullTerminalReporter());

}  // namespace orvalo
