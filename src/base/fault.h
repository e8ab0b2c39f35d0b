// The text of an exception caught at a boundary that must not let it through (a request
// handler, a background task).
#pragma once

#include <exception>
#include <string>

namespace orvalo {

// what() of a std::exception, else "unknown fault".
std::string FaultText(std::exception_ptr fault);

}  // namespace orvalo
