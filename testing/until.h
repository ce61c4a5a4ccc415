// Waiting for a condition in tests: never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace mivotest {

// Polls `cond` every few milliseconds until it holds or the deadline passes.
template <class F>
bool Until(std::chrono::milliseconds deadline, F cond) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace mivotest
