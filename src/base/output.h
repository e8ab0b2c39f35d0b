// Printed lines: progress on standard output and the standard logger on the error stream.
//
// Every function writes whole lines under one process-wide lock, so lines written by
// concurrent threads never interleave inside a line. Standard output is flushed after
// each line, so a line is visible to a reader of a pipe as soon as it is printed.
//
// In the JSON form of base/log_line.h (SetLineFormat), every line is printed as one JSON
// object instead, on the same stream: the message is the line's text (a block of several
// lines is one object), with the level the writer gives ("info" when it gives none), the
// time in UTC and the calling thread's log fields. The logger's date and time prefix and
// the escaping of control characters are left out then: JSON escapes them itself.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvalo {

// Turns on (or off) the escaping of control characters in every line written by PrintLine,
// Printf, LogLine, Logf and LogLines, for a process whose output is a log of
// what callers and peers sent it: text of theirs inside a line then can neither end the
// line early (and start one that looks like the program's own) nor send terminal escapes.
// The escaped form is that of base/escape.h; a line's own terminating newline is kept. Off
// by default: a command's output for a person at a terminal is printed as it is. Meant to
// be set once by a command before it starts any thread.
void EscapeControlInLines(bool on);

// `text` as the line writers print it: escaped (base/escape.h) while escaping is on,
// unchanged otherwise. For a line that goes out another way, e.g. through WriteStderr.
std::string TextForLine(std::string_view text);

// Sends every line that PrintLine, Printf and PrintLines write to the error stream instead of
// standard output, for a command whose standard output must hold one document only (its
// `--json` object, written with WriteStdout). Meant to be set once by a command before it
// starts any thread; off by default.
void PrintedLinesToErrorStream(bool on);

// Writes `text` to standard output as given, whatever PrintedLinesToErrorStream says: the
// one document of a command whose other lines go to the error stream.
void WriteStdout(std::string_view text);

// Writes `line` and a newline to standard output. A trailing newline already in `line`
// is kept and no second one is added, so "text\n" formats print one line.
void PrintLine(std::string_view line);
// The same, with the level a JSON line carries (the text form has none).
void PrintLineAt(std::string_view level, std::string_view line);

// Writes a block of whole lines (each ending in a newline) to standard output at once,
// flushed once. The block is written as given, whatever EscapeControlInLines and the line
// format say: the caller escapes what goes inside each of its lines, and makes each line a
// JSON object in the JSON form.
void PrintLines(std::string_view lines);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  PrintLine(fmt::format(f, std::forward<Args>(args)...));
}

// The standard logger: "YYYY/MM/DD HH:MM:SS message" (local time) on the error stream.
void LogLine(std::string_view message);
// The same, with the level a JSON line carries.
void LogLineAt(std::string_view level, std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs a message of several lines, each element of `lines` one line, with the logger's
// prefix before the first only. While escaping is on, each line is escaped on its own: the
// message keeps its lines and no element can add one.
// In the JSON form the lines are one object, its message the lines joined by newlines.
void LogLines(const std::vector<std::string>& lines, std::string_view level = "info");

// Writes raw text to the error stream under the same lock (used for the option parser's
// reports, which are multi-line blocks). In the JSON form the text is the message of one
// object of level "error".
void WriteStderr(std::string_view text);

// ---- Status lines ----
//
// A block of transient lines (the progress of transfers) kept on the error stream below
// everything else, for a person at a terminal. Every line written through the functions
// above first clears the block and redraws it afterwards, so an ordinary line always starts
// at column 0 and never mixes with a status line. Off until enabled; while off, the
// functions below do nothing.

// Turns the block on for a terminal on the error stream. With `stdoutSharesTerminal`,
// lines on standard output clear the block too (they land on the same screen).
void EnableStatusLines(bool stdoutSharesTerminal);
// Turns the block off, clearing what is drawn.
void DisableStatusLines();

// A new line at the bottom of the block (not drawn before its first SetStatusLine); its id.
int AddStatusLine();
// Replaces the text of line `id` and redraws the block.
void SetStatusLine(int id, std::string_view text);
// Removes line `id`; a non-empty `finalText` stays on the screen as an ordinary line.
void EndStatusLine(int id, std::string_view finalText);

}  // namespace orvalo
