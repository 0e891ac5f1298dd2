#pragma once

#include <chrono>
#include <thread>

namespace vesperil::testing {

// Waits until `condition()` holds or `timeout` passes; returns its last value. For
// conditions that nothing signals, such as a count kept on another thread; it polls
// every millisecond, so it costs little and ends as soon as the condition holds.
template <class Condition>
bool WaitFor(Condition condition,
             std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vesperil::testing
