// Durations and their text form: hours, minutes and seconds with unit letters, leading
// zero units left out and up to nine decimals ("1m5.25s", "10m0s", "2.5s", "500ms",
// "1.5µs", "0s").
#pragma once

#include <chrono>
#include <string>

namespace orvalo {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

}  // namespace orvalo
