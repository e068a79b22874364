#pragma once
// Waiting in a test for a condition that another thread or process makes true.

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qh::test {

// How many times longer this build's tests may wait (QH_TEST_TIME_SCALE, set by CTest: the
// sanitizer builds run the program several times slower); the build's own scale when unset (CTest
// does not hand every test all of its environment), 1 when unreadable.
inline int time_scale() {
  static const int scale = [] {
#ifdef QH_BUILD_TEST_TIME_SCALE
    constexpr int build_scale = QH_BUILD_TEST_TIME_SCALE;
#else
    constexpr int build_scale = 1;
#endif
    const char* v = std::getenv("QH_TEST_TIME_SCALE");
    const int n = v != nullptr ? std::atoi(v) : build_scale;
    return n >= 1 ? n : 1;
  }();
  return scale;
}

// A limit of a wait in this build: `limit` times the build's time scale.
template <class Rep, class Period>
std::chrono::milliseconds patience(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(limit) * time_scale();
}

// Polls `ready` every `every` until it holds; false when it still does not once `limit` (times the
// build's time scale) has passed (the limit catches a hang, it is not a speed check). `ready` is
// asked one last time at the limit, so a condition that became true while the test thread slept
// is not reported as a failure. A `ready` that starts a process or talks to a server asks for a
// longer `every`.
template <class F>
bool wait_until(F&& ready, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + patience(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(every);
  }
  return static_cast<bool>(ready());
}

}  // namespace qh::test
