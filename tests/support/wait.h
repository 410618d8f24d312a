// Waiting in tests for a state that nothing announces: the condition is
// looked at every few milliseconds, and the wait always ends by `limit`.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quarlo::testsupport {

inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::nanoseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quarlo::testsupport
