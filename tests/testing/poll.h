// Waiting in tests for something another thread or process brings about: the condition is
// checked again and again until it holds, or until a generous limit has passed so that a
// fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <functional>

namespace orvalo::testing {

// Checks `cond` every `every` until it holds or `limit` has passed; whether it held (it is
// checked once more at the end).
bool PollUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds every = std::chrono::milliseconds(5));

}  // namespace orvalo::testing
