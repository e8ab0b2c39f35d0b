// Local-time stamps for log and access lines.
#pragma once

#include <ctime>
#include <string>

namespace orvalo {

// `t` in the local time zone, formatted by strftime's `format` (e.g. "%Y/%m/%d %H:%M:%S").
std::string LocalTimeStamp(std::time_t t, const char* format);

}  // namespace orvalo
