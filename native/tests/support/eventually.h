// Bounded waiting for tests: polls a condition until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

namespace quellion::testing {

// True as soon as `condition` holds; false when it still does not after `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quellion::testing
