/*
 * Rethrows the stored exception so that the catch clauses can sort it by type.
 */
#include "base/fault.h"

namespace orvalo {

std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace orvalo
