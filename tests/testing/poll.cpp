/*
 * Polls a condition against a steady-clock deadline; with a zero or negative limit the loop is
 * skipped and the condition is checked just once.
 */
#include "testing/poll.h"

#include <thread>

namespace orvalo::testing {

bool PollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace orvalo::testing
