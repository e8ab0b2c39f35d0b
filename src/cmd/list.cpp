/*
 * Prints the job sets kept in the local history file, as a table or as one JSON array. RunList
 * reads the history, cuts it to the limit and, on request, lets Refresh ask the platform about the
 * unfinished entries that remain. Refresh changes the same vector that is printed afterwards and
 * also stores each new status in the history file. Because the cut comes first, entries that will
 * not be shown are not queried.
 */
#include "cmd/list.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "base/escape.h"
#include "base/output.h"
#include "cmd/cli_support.h"
#include "cmd/command_output.h"
#include "cmd/exit_status.h"
#include "cmd/history.h"
#include "cmd/status.h"
#include "runners/task_runner.h"

namespace orvalo {
namespace {

// Asks the platform for the entries of the current settings server that have no final
// status yet, and stores what it says. Updates `entries` in place.
Status Refresh(std::vector<HistoryEntry>& entries, const CommandEnvironment& env,
               const std::shared_ptr<Reporter>& reporter) {
  const std::string server = SettingsServer(env);
  // These pointers reach into the caller's vector, so `entries` must not grow or shrink while they
  // are in use.
  std::vector<HistoryEntry*> open;
  for (HistoryEntry& e : entries) {
    if (e.Server == server && !IsCompleted(e.Status)) open.push_back(&e);
  }
  if (open.empty()) return Ok();
  std::vector<std::string> ids;
  for (const HistoryEntry* e : open) ids.push_back(e->ID);
  auto statuses = MainJobStatuses(ids, env, reporter);
  // An error that already carries an exit status is passed on unchanged; any other is reported
  // here and given status 2.
  if (!statuses && statuses.error().find<ExitWithStatus>() != nullptr) {
    return Fail(statuses.error());
  }
  if (!statuses) return Fail(Reported("refresh failed: " + statuses.error().text(), 2));
  const History history(env.historyFile);
  for (size_t i = 0; i < open.size(); i++) {
    // Results are matched by position: `ids` was filled in the order of `open`, so result i
    // belongs to open[i].
    const Result<std::string>& status = (*statuses)[i];
    // A failure for one job set costs a warning only; it keeps its old status and the loop goes
    // on.
    if (!status) {
      LogLine("warning: job set " + open[i]->ID + ": " + status.error().text());
      continue;
    }
    // An empty answer must not wipe a known status, and an unchanged one needs no write.
    if (status->empty() || *status == open[i]->Status) continue;
    open[i]->Status = *status;
    if (Status st = history.SetStatus(open[i]->ID, *status); !st) {
      LogLine("warning: the job set history was not updated: " + st.error().text());
    }
  }
  return Ok();
}

std::string Table(const std::vector<HistoryEntry>& entries) {
  if (entries.empty()) return "no job sets submitted from this machine yet";
  using Row = std::array<std::string, 7>;
  std::vector<Row> rows = {
      {"JOB SET", "SUBMITTED", "STATUS", "CLUSTER", "IMAGE", "START FILE", "OUTPUT"}};
  // Text is escaped before the widths are measured, so the padding fits what is printed.
  for (const HistoryEntry& e : entries) {
    rows.push_back({EscapeControl(e.ID), EscapeControl(e.Time),
                    e.Status.empty() ? "-" : EscapeControl(e.Status), EscapeControl(e.Cluster),
                    std::to_string(e.Image), EscapeControl(e.StartFile), EscapeControl(e.Output)});
  }
  std::array<size_t, 7> width{};
  for (const Row& r : rows) {
    // The header row counts too: with four-digit ids the first column still gets width 7, from
    // "JOB SET".
    for (size_t c = 0; c < r.size(); c++) width[c] = std::max(width[c], r[c].size());
  }
  std::string out;
  for (const Row& r : rows) {
    std::string line;
    for (size_t c = 0; c < r.size(); c++) {
      line += c + 1 < r.size() ? fmt::format("{:<{}}  ", r[c], width[c]) : r[c];
    }
    out += line + "\n";
  }
  // The rows always include the header, so there is a final newline to drop.
  out.pop_back();
  return out;
}

}  // namespace

CLI::App* AddListCommand(CLI::App& root, ListOptions* o) {
  CLI::App* cmd = AddCommand(root, "list", "List the job sets submitted from this machine",
                             "List the job sets submitted from this machine, newest first, "
                             "from the local history");
  AddIntegerOption(*cmd, "--limit", &o->limit, 0, std::numeric_limits<int32_t>::max(),
                   "show at most this many job sets, 0 for all (default 20)");
  cmd->add_flag("--json", o->json, "print the job sets as one JSON array");
  cmd->add_flag("--refresh", o->refresh,
                "ask the platform for the status of each listed job set not yet finished");
  return cmd;
}

Status RunList(const ListOptions& opts, const CommandEnvironment& env) {
  if (env.historyFile.empty()) {
    return Fail("no history file: neither XDG_STATE_HOME nor HOME is set");
  }
  auto read = History(env.historyFile).Read();
  if (!read) return Fail(read.error());
  if (read->damaged > 0) LogLine(DamagedHistoryWarning(env.historyFile, read->damaged));
  std::vector<HistoryEntry>& entries = read->entries;
  // A limit of 0 skips the cut. Otherwise the front of the vector is kept: limit 2 on five entries
  // leaves the first two.
  if (opts.limit > 0 && entries.size() > static_cast<size_t>(opts.limit)) {
    entries.resize(static_cast<size_t>(opts.limit));
  }
  if (opts.refresh) {
    if (Status st = Refresh(entries, env, OwnOutputReporter()); !st) return st;
  }
  if (opts.json) {
    Json all = Json::array();
    for (const HistoryEntry& e : entries) all.push_back(ToJson(e));
    // The replace handler substitutes invalid UTF-8 in a history field, where the default handler
    // would throw.
    PrintLine(all.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    PrintLine(Table(entries));
  }
  return Ok();
}

}  // namespace orvalo
