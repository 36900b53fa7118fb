#pragma once
// Waiting from a test's own thread for something another process or thread
// brings about (a log line, a flag on the server, a count in the store).
#include <chrono>
#include <functional>
#include <thread>

namespace mb_test {

// Checks `done` every `poll` until it holds or `timeout` passes; whether it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace mb_test
