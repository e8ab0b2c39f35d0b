// The local history of submitted job sets: one JSON object per line in
// $XDG_STATE_HOME/orvalo/history.jsonl (default ~/.local/state/orvalo/history.jsonl), written
// by `train` at each submission and read by `orvalo list` and the shell completion.
//
// File rules, shared by every process that touches the file:
//   - the directory is made with mode 0700 when missing, the file with mode 0600;
//   - every change happens under an exclusive flock() of the file, every read under a shared
//     one; a line is written with one write() on a descriptor opened with O_APPEND, so two
//     runs submitting at once leave two whole lines;
//   - a status update appends a whole new line for the job set (a copy of its last line with
//     the new status); readers take the last line of each id;
//   - when the file holds more than `keep` job sets (or more than twice as many lines), it is
//     rewritten with the last line of the newest `keep` job sets: written to a temporary file
//     in the same directory and renamed over the file, still under the lock. A process that
//     waited for the lock on the replaced file notices the new one and starts again on it;
//   - a line that is not a history entry is skipped (and counted), never fatal.
//
// Thread-safety: a History holds only its path; concurrent use, from threads or processes,
// is serialised by the file lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/reporter.h"
#include "cmd/environment.h"
#include "models/record.h"
#include "models/run_config.h"

namespace orvalo {

// One job set as this machine submitted it.
struct HistoryEntry {
  std::string ID;          // job set id
  std::string Time;        // submission time, RFC 3339 (UTC)
  std::string Server;      // the settings server the run read ("host:port")
  std::string Cluster;     // cluster id
  int64_t Image = 0;       // run image id
  std::string StartFile;   // start file inside the repository
  std::string Repository;  // clone address, credentials masked
  std::string Output;      // local output directory
  std::string Status;      // last status known locally; empty: none learned yet

  static constexpr const char* kName = "HistoryEntry";
  static constexpr auto fields() {
    return std::make_tuple(Field(&HistoryEntry::ID, "ID", "id"),
                           Field(&HistoryEntry::Time, "Time", "time"),
                           Field(&HistoryEntry::Server, "Server", "server"),
                           Field(&HistoryEntry::Cluster, "Cluster", "cluster"),
                           Field(&HistoryEntry::Image, "Image", "image"),
                           Field(&HistoryEntry::StartFile, "StartFile", "start_file"),
                           Field(&HistoryEntry::Repository, "Repository", "repository"),
                           Field(&HistoryEntry::Output, "Output", "output"),
                           Field(&HistoryEntry::Status, "Status", "status"));
  }
};

// How many job sets the file keeps.
inline constexpr size_t kHistoryKeep = 1000;

// The history file of the environment: "$XDG_STATE_HOME/orvalo/history.jsonl" when
// XDG_STATE_HOME is an absolute path, else "$HOME/.local/state/orvalo/history.jsonl"; empty
// when neither is set (no history is kept then).
[[nodiscard]] std::string HistoryFilePath(const EnvironmentLookup& env);

// What a read found: one entry per job set (its last line), newest submission first, and
// the number of lines that were skipped as damaged.
struct HistoryRead {
  std::vector<HistoryEntry> entries;
  size_t damaged = 0;
};

class History {
 public:
  explicit History(std::string path, size_t keep = kHistoryKeep)
      : path_(std::move(path)), keep_(keep) {}

  const std::string& path() const { return path_; }

  // Appends the entry of a new submission (creating the directory and the file as needed),
  // then trims the file when it holds too much.
  [[nodiscard]] Status Add(const HistoryEntry& entry) const;

  // Records `status` as the last status of job set `id`: appends a copy of its last line
  // with the new status. A job set the file does not hold, or that already has this status,
  // is left alone (success).
  [[nodiscard]] Status SetStatus(const std::string& id, const std::string& status) const;

  // Reads the file; a missing file is an empty history.
  [[nodiscard]] Result<HistoryRead> Read() const;

 private:
  std::string path_;
  size_t keep_;
};

// The one warning line about damaged lines of `path` (when `damaged` > 0).
[[nodiscard]] std::string DamagedHistoryWarning(const std::string& path, size_t damaged);

// "host:port" of the settings server the environment names; the history keeps it per job
// set, since a job set id means something only on the platform of those settings.
[[nodiscard]] std::string SettingsServer(const CommandEnvironment& env);

// The history entry of a run of `cfg` submitted as job set `id` now: the output directory
// made absolute, the repository address with its credentials masked.
[[nodiscard]] HistoryEntry SubmissionEntry(const CommandEnvironment& env, const RunConfig& cfg,
                                           const std::string& id);

// Adds `entry` to the environment's history, and records the final status of a job set
// there. Neither ever fails the command: a write that fails is one warning on `reporter`,
// no history file (no HOME) means nothing is written.
void RecordSubmission(const CommandEnvironment& env, const HistoryEntry& entry, Reporter& reporter);
void RecordFinalStatus(const CommandEnvironment& env, const std::string& id,
                       const std::string& status, Reporter& reporter);

}  // namespace orvalo
