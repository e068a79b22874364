#pragma once
// Waiting in a test for a condition that another thread or process makes true.

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qh::test {

// A generous bound for a wait, stretched by QH_TEST_TIME_SCALE (a whole number, 1 when unset) on
// slow or busy machines.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  const char* text = std::getenv("QH_TEST_TIME_SCALE");
  const long factor = text ? std::strtol(text, nullptr, 10) : 1;
  return limit * (factor > 1 ? factor : 1);
}

// Polls `ready` every `every` until it holds; false when it still does not once `limit` has passed
// (the limit catches a hang, it is not a speed check). `ready` is asked one last time at the limit,
// so a condition that became true while the test thread slept is not reported as a failure. A
// `ready` that starts a process or talks to a server asks for a longer `every`.
template <class F>
bool wait_until(F&& ready, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(every);
  }
  return static_cast<bool>(ready());
}

}  // namespace qh::test
