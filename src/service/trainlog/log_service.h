// Training log capture (implements LogService): every 10 seconds the job set's remote log is
// fetched and written over "<dir>/<jobSetID>.log" through a temporary file, a flush to
// stable storage and a rename, so a reader sees either the previous or the new copy.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "service/interfaces.h"

namespace orvalo {

inline constexpr const char* kRemoteLogDir = "/remote-logs";

// A log service with its own HTTP client on `baseURL` (300-second time-out). `clock` paces
// the cycles (together with the completion signal's clock); `logDir` is where the copies go.
// `clock` must outlive the service.
std::shared_ptr<LogService> NewLogService(const std::string& baseURL, Clock& clock = RealClock(),
                                          std::string logDir = kRemoteLogDir);

}  // namespace orvalo
