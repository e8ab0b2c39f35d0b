// The reports of the server's fault recovery: a route handler that threw, and a request
// for which no thread could be had. Either request is answered with FaultReply() by the
// caller; these only say what happened.
//
// Thread-safety: may be called from any thread at once.
#pragma once

#include <exception>
#include <string_view>

namespace orvalo::serving {

// Writes "[Recovery] <time> panic recovered: <fault>" on standard error, then through the
// logger "[PANIC] Handler panic: <fault>", the request's method and path, its client
// address and the stack of the calling thread, one frame a line. Called while the fault is
// being handled, so that the stack is the one it was caught on.
void ReportHandlerFault(std::exception_ptr fault, std::string_view method, std::string_view path,
                        std::string_view clientIP);

// Logs "[PANIC] cannot start the request's thread: <fault>" with the request's method, path
// and client address.
void ReportNoThread(std::exception_ptr fault, std::string_view method, std::string_view path,
                    std::string_view clientIP);

}  // namespace orvalo::serving
