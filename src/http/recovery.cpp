/*
 * Turns a caught exception into text for the log. Both reporters take the fault's wording from
 * FaultText and add the request's method, path and client address; the one for handlers also
 * captures the calling thread's stack and writes to standard error before it logs. Neither builds
 * the reply.
 */
#include "http/recovery.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/escape.h"
#include "base/fault.h"
#include "base/output.h"
#include "base/time_stamp.h"
#include "http/access_log.h"

namespace orvalo::serving {
namespace {

// The frames of the calling thread's stack, one a line.
std::vector<std::string> CurrentStack() {
  // At most 64 frames are kept; in a deeper stack the outermost callers are left out.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    // When backtrace_symbols cannot allocate it returns null, and the raw address stands in for
    // the name.
    out.push_back(names != nullptr ? names[i] : fmt::format("{}", frames[i]));
  }
  // The names lie in one block with their array, so this single free releases them all; out holds
  // copies by now.
  std::free(names);
  return out;
}

std::string NowText() { return LocalTimeStamp(std::time(nullptr), kAccessTimeFormat); }

}  // namespace

void ReportHandlerFault(std::exception_ptr fault, std::string_view method, std::string_view path,
                        std::string_view clientIP) {
  std::string text = FaultText(fault);
  std::vector<std::string> stack = CurrentStack();
  // The fault's text may quote the request: escaped, it stays on this line.
  WriteStderr(fmt::format("[Recovery] {} panic recovered: {}\n", NowText(), TextForLine(text)));
  std::vector<std::string> report = {"[PANIC] Handler panic: " + text,
                                     fmt::format("请求路径: {} {}", method, path),
                                     "请求IP: " + std::string(clientIP), "堆栈信息:"};
  report.insert(report.end(), stack.begin(), stack.end());
  LogLines(report, "error");
}

void ReportNoThread(std::exception_ptr fault, std::string_view method, std::string_view path,
                    std::string_view clientIP) {
  LogLines({"[PANIC] cannot start the request's thread: " + FaultText(fault),
            fmt::format("请求路径: {} {}", method, path), "请求IP: " + std::string(clientIP)},
           "error");
}

}  // namespace orvalo::serving
