// Cloning a git repository with the `git` command-line client.
//
// git is spawned directly (no shell) with an argument vector, "--" before the address, its
// standard input on /dev/null, in a new session without a controlling terminal and with
// GIT_TERMINAL_PROMPT=0, so a repository that wants a password or a host-key confirmation
// fails instead of waiting. git runs under a supervisor (base/supervised_process.h): it and
// everything it started are killed when this process dies.
//
// CloneRepository hands over no credentials: an SSH address authenticates the way the
// user's own git and ssh do by default (`orvalo train`). CloneForCaller clones for a caller
// of the HTTP service, whose SSH address is reached with the caller's key only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_integer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace orvalo {

inline constexpr Duration kDefaultGitTimeout = std::chrono::seconds(600);
// The setting the commands read the clone time-out from.
inline constexpr BoundedInteger kGitTimeoutSetting{
    "ORVALO_GIT_TIMEOUT", "time-out", "whole seconds", 1, 604800, 600};
// The host keys the HTTP service's SSH clones are checked against (read by the server at
// start; see CallerSsh).
inline constexpr const char* kSshKnownHostsEnv = "ORVALO_SSH_KNOWN_HOSTS";

// Clones `url` into `targetDir` as an ordinary working copy with the whole history of all
// branches and no submodules. A non-empty `branch` is the branch to check out (by its short
// name); an empty one checks out the remote's default branch. Blocks until git ends.
//
// Deadlines: the clone may take at most GitTimeout() (default 600 s), and an HTTP transfer slower
// than 1,000 bytes/s for 30 s (or the whole time-out, if shorter) fails early. When the time-out
// passes or `ctx` ends, git and everything it started (its process group) are killed at once.
//
// Failure: "克隆失败: %w" whose cause text is git's own error output, the deadline or the
// cancellation (or, when git could not be run, why). After a failure the target holds
// nothing of the clone: a directory the clone created is removed, an empty one it was
// given is emptied again, and a non-empty one (which git refuses) is left alone. An
// address whose transport is not https, http, ssh, git or file (for instance "ext::..." or
// another "<helper>::" form) is refused before anything runs.
[[nodiscard]] Status CloneRepository(const ContextPtr& ctx, const std::string& url,
                                     const std::string& targetDir, const std::string& branch);
// The same without cancellation (the deadline still applies).
[[nodiscard]] Status CloneRepository(const std::string& url, const std::string& targetDir,
                                     const std::string& branch);

// The clone time-out of this process: kDefaultGitTimeout until the command sets its own
// (from kGitTimeoutSetting) at start.
[[nodiscard]] Duration GitTimeout();
void SetGitTimeout(Duration timeout);

// The clock the deadline of every git run is measured on: the real one unless a test sets
// another (null: the real one again).
[[nodiscard]] Clock& GitClock();
void SetGitClock(Clock* clock);

// Where and how the HTTP service's SSH clones run.
struct CallerSsh {
  // A directory this process may write (the server's $TMPDIR, else /tmp): the caller's key
  // is written to a file of its own there for each clone, and, without knownHostsFile,
  // the host keys met are kept in "orvalo-ssh-<uid>/known_hosts" below it.
  std::string stateDir;
  // When set, host keys are checked strictly against this file (an unknown or changed
  // host key fails the clone). When empty, a host's key is accepted the first time it is
  // met and must stay the same afterwards.
  std::string knownHostsFile;
};

// CloneRepository for a caller of the HTTP service. An SSH address (IsSshAddress) is
// cloned with `sshKey` and nothing else: the key is written to a file of mode 0600 in
// ssh.stateDir (WriteServerFile) and removed once git ends, whatever the outcome, and ssh
// runs with that identity only, without an agent, configuration files or prompts (batch
// mode), under the host-key policy of `ssh`. An SSH address with a blank key is refused
// before anything runs ("克隆失败: an ssh repository address needs the caller's private
// key (ssh_key)"). Other addresses are cloned as by CloneRepository; the key is not used.
// The key never appears in an error text.
[[nodiscard]] Status CloneForCaller(const ContextPtr& ctx, const std::string& url,
                                    const std::string& targetDir, const std::string& branch,
                                    const std::string& sshKey, const CallerSsh& ssh);

// Whether git reaches `url` over SSH: an "ssh://", "git+ssh://" or "ssh+git://" address, or
// an scp-like "[user@]host:path" one (a colon before any slash, not a "<helper>::" form).
[[nodiscard]] bool IsSshAddress(std::string_view url);

// Why `path` cannot be handed to ssh inside GIT_SSH_COMMAND, or empty text: it must be
// absolute and hold nothing ssh would split, expand or take for a comment (blanks,
// quotes, '\\', '%', '$', '#', ...).
[[nodiscard]] std::string CheckSshPath(std::string_view path);

// The seam through which the preparation service clones: CloneRepository in production for
// `orvalo train` (the key is not used), CloneForCaller for the HTTP service.
using RepositoryCloner = std::function<Status(
    const ContextPtr& ctx, const std::string& url, const std::string& targetDir,
    const std::string& branch, const std::string& sshKey)>;

// Runs `git <args>` (no shell, no prompt, the transports a clone may use) and returns its
// standard output. `url` is the repository address the arguments hold: it is checked as
// for a clone first, and its credentials are masked in the error, which is git's own error
// output (or why git could not be run).
[[nodiscard]] Result<std::string> RunGitOutput(const std::vector<std::string>& args,
                                               const std::string& url);

// Why `url` may not be handed to git, or empty text when it may.
[[nodiscard]] std::string CheckRepositoryAddress(const std::string& url);

}  // namespace orvalo
