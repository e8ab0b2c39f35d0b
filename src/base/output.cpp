#include "base/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/escape.h"
#include "base/log_line.h"
#include "base/time_stamp.h"

namespace orvalo {
namespace {

std::mutex& OutputMutex() {
  static std::mutex m;
  return m;
}

// The status block; guarded by OutputMutex().
struct StatusBlock {
  bool enabled = false;
  bool stdoutSharesTerminal = false;
  int nextID = 1;
  std::vector<std::pair<int, std::string>> lines;  // in order of creation; empty text: not shown
  int drawn = 0;                                   // rows of the block on the screen now
  bool midLine = false;  // the error stream's last write did not end its line

  // Moves up over the drawn rows and clears to the end of the screen; the cursor is then
  // at column 0 where the block began.
  void Erase() {
    if (drawn == 0) return;
    std::fprintf(stderr, "\033[%dA\r\033[J", drawn);
    drawn = 0;
    std::fflush(stderr);
  }

  // Draws every shown line, each cut to the terminal's width so that it takes one row.
  void Draw() {
    if (!enabled || midLine) return;
    int columns = 0;
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) columns = ws.ws_col;
    std::string out;
    int rows = 0;
    for (const auto& [id, text] : lines) {
      if (text.empty()) continue;
      std::string_view shown = text;
      if (columns > 1 && shown.size() >= static_cast<size_t>(columns)) {
        shown = shown.substr(0, static_cast<size_t>(columns) - 1);
      }
      out += "\r\033[K";
      out += shown;
      out += '\n';
      rows++;
    }
    if (rows == 0) return;
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    drawn = rows;
  }

  void Redraw() {
    Erase();
    Draw();
  }
};

StatusBlock& Block() {
  static StatusBlock b;
  return b;
}

std::string LogPrefix() {
  return LocalTimeStamp(std::time(nullptr), "%Y/%m/%d %H:%M:%S ");
}

std::atomic<bool> escapeControl{false};
std::atomic<bool> linesToStderr{false};

constexpr std::string_view kErrorLevel = "error";

bool JSONLines() { return CurrentLineFormat() == LineFormat::kJSON; }

// Writes `text` on the error stream as it is, with the status block redrawn below it.
void WriteStderrRaw(std::string_view text) {
  std::lock_guard lock(OutputMutex());
  std::fflush(stdout);
  StatusBlock& block = Block();
  block.Erase();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // Text that leaves its line open (a piece of a followed log) keeps the block hidden
  // until a line is complete, so the rest of that line is not cut off by the block.
  if (!text.empty()) block.midLine = text.back() != '\n';
  block.Draw();
}

// One JSON line, its line end included, stamped now with the calling thread's fields.
std::string JSONLineNow(std::string_view level, std::string_view message) {
  std::string out = JSONLine(std::chrono::system_clock::now(), level, message, CurrentLogFields());
  out.push_back('\n');
  return out;
}

// Appends `text` as one line: the newline it may end with dropped, the rest escaped while
// escaping is on, then one newline.
void AppendLine(std::string& out, std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (escapeControl.load(std::memory_order_relaxed)) {
    AppendEscapedControl(out, text);
  } else {
    out.append(text);
  }
  out.push_back('\n');
}

}  // namespace

void EscapeControlInLines(bool on) { escapeControl.store(on, std::memory_order_relaxed); }

std::string TextForLine(std::string_view text) {
  // A JSON line escapes its message itself: escaped here too, the text would show twice
  // escaped inside it.
  if (escapeControl.load(std::memory_order_relaxed) && !JSONLines()) return EscapeControl(text);
  return std::string(text);
}

void PrintedLinesToErrorStream(bool on) { linesToStderr.store(on, std::memory_order_relaxed); }

void WriteStdout(std::string_view text) {
  std::lock_guard lock(OutputMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void PrintLine(std::string_view line) { PrintLineAt(kInfoLevel, line); }

void PrintLineAt(std::string_view level, std::string_view line) {
  std::string out;
  if (JSONLines()) {
    out = JSONLineNow(level, line);
  } else {
    out.reserve(line.size() + 1);
    AppendLine(out, line);
  }
  if (linesToStderr.load(std::memory_order_relaxed)) {
    WriteStderrRaw(out);
    return;
  }
  std::lock_guard lock(OutputMutex());
  StatusBlock& block = Block();
  const bool clear = block.drawn > 0 && block.stdoutSharesTerminal;
  if (clear) block.Erase();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (clear) block.Draw();
}

void PrintLines(std::string_view lines) {
  if (lines.empty()) return;
  if (linesToStderr.load(std::memory_order_relaxed)) {
    WriteStderrRaw(lines);
    return;
  }
  std::lock_guard lock(OutputMutex());
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
}

void LogLine(std::string_view message) { LogLineAt(kInfoLevel, message); }

void LogLineAt(std::string_view level, std::string_view message) {
  if (JSONLines()) {
    WriteStderrRaw(JSONLineNow(level, message));
    return;
  }
  std::string out = LogPrefix();
  AppendLine(out, message);
  WriteStderrRaw(out);
}

void LogLines(const std::vector<std::string>& lines, std::string_view level) {
  if (JSONLines()) {
    std::string message;
    for (size_t i = 0; i < lines.size(); i++) {
      if (i > 0) message.push_back('\n');
      message += lines[i];
    }
    WriteStderrRaw(JSONLineNow(level, message));
    return;
  }
  std::string out = LogPrefix();
  if (lines.empty()) out.push_back('\n');
  for (const std::string& line : lines) AppendLine(out, line);
  WriteStderrRaw(out);
}

void WriteStderr(std::string_view text) {
  if (JSONLines()) {
    if (text.empty()) return;
    WriteStderrRaw(JSONLineNow(kErrorLevel, text));
    return;
  }
  WriteStderrRaw(text);
}

void EnableStatusLines(bool stdoutSharesTerminal) {
  std::lock_guard lock(OutputMutex());
  StatusBlock& block = Block();
  block.enabled = true;
  block.stdoutSharesTerminal = stdoutSharesTerminal;
}

void DisableStatusLines() {
  std::lock_guard lock(OutputMutex());
  StatusBlock& block = Block();
  block.Erase();
  block.enabled = false;
  block.lines.clear();
}

int AddStatusLine() {
  std::lock_guard lock(OutputMutex());
  StatusBlock& block = Block();
  int id = block.nextID++;
  if (block.enabled) block.lines.emplace_back(id, std::string());
  return id;
}

void SetStatusLine(int id, std::string_view text) {
  std::lock_guard lock(OutputMutex());
  StatusBlock& block = Block();
  for (auto& [lineID, lineText] : block.lines) {
    if (lineID != id) continue;
    lineText.assign(text);
    std::fflush(stdout);
    block.Redraw();
    return;
  }
}

void EndStatusLine(int id, std::string_view finalText) {
  std::lock_guard lock(OutputMutex());
  StatusBlock& block = Block();
  for (auto it = block.lines.begin(); it != block.lines.end(); ++it) {
    if (it->first != id) continue;
    block.lines.erase(it);
    std::fflush(stdout);
    block.Erase();
    if (!finalText.empty()) {
      std::string line(finalText);
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    block.Draw();
    return;
  }
}

}  // namespace orvalo
