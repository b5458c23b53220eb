// Bounded waiting for tests: polls a condition until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

namespace quellion::testing {

// True as soon as `condition` holds; false when it still does not after `limit`. The limit only
// turns a hang into a failure: under ThreadSanitizer on a loaded machine what takes a moment
// elsewhere can take many seconds, so it is far beyond that.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quellion::testing
