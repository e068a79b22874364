#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/clock.hpp"

namespace qh::test {

// Runs `end` on a thread of its own and keeps the test clock moving by `step` until it returns:
// ends a thread that sleeps on the test clock and may not have begun its sleep yet.
inline void end_while_time_moves(FakeClock& clock, std::chrono::nanoseconds step, const std::function<void()>& end) {
  std::atomic<bool> ended{false};
  std::thread ender([&] {
    end();
    ended = true;
  });
  while (!ended) {
    clock.advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ender.join();
}

}  // namespace qh::test
