// Waiting in tests for something another thread or process makes true, with a bound.
#ifndef TEST_UTIL_WAIT_H_
#define TEST_UTIL_WAIT_H_

#include <chrono>
#include <functional>
#include <thread>

namespace testutil {

// Polls cond until it holds (true) or limit passes (false). For conditions only: never use it,
// or a sleep, to show that something does not happen.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace testutil

#endif  // TEST_UTIL_WAIT_H_
