/*
 * Formats a time as local text; a result over 63 characters comes back empty.
 */
#include "base/time_stamp.h"

namespace orvalo {

std::string LocalTimeStamp(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace orvalo
