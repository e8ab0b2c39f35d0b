#include "base/output.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace orvalo {
namespace {

std::mutex& OutputMutex() {
  static std::mutex m;
  return m;
}

std::function<bool(std::string_view)>& PrintFilter() {
  static std::function<bool(std::string_view)> keep;
  return keep;
}

std::function<void(std::string_view)>& FatalExitHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void PrintLine(std::string_view line) {
  std::string out(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(OutputMutex());
  if (const auto& keep = PrintFilter(); keep && !keep(out)) return;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void SetPrintFilter(std::function<bool(std::string_view)> keep) {
  std::lock_guard lock(OutputMutex());
  PrintFilter() = std::move(keep);
}

void SetFatalExitHook(std::function<void(std::string_view)> hook) {
  FatalExitHook() = std::move(hook);
}

void PrintLines(std::string_view lines) {
  if (lines.empty()) return;
  std::lock_guard lock(OutputMutex());
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
}

void LogLine(std::string_view message) {
  std::string out = LogPrefix();
  out.append(message);
  if (out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(OutputMutex());
  std::fflush(stdout);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void LogFatal(std::string_view message) {
  LogLine(message);
  if (const auto& hook = FatalExitHook()) hook(message);
  std::fflush(stdout);
  std::_Exit(1);
}

void WriteStderr(std::string_view text) {
  std::lock_guard lock(OutputMutex());
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvalo
