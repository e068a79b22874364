#include "core/shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace qh {
namespace {

// Two threads that take a new lock at the same moment: never both at once. (MinGW-w64's
// std::shared_mutex let both in, in about one round of ten under Wine.)
TEST(SharedMutex, ANewLockTakenByTwoThreadsAtOnceHasOneHolder) {
  int rounds_with_two_holders = 0;
  for (int round = 0; round < 300; ++round) {
    SharedMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<bool> two{false};
    std::atomic<int> ready{0};
    auto hold = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      std::unique_lock lock(mutex);
      if (inside.fetch_add(1) != 0) two = true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      inside.fetch_sub(1);
    };
    std::thread a(hold), b(hold);
    a.join();
    b.join();
    if (two) ++rounds_with_two_holders;
  }
  EXPECT_EQ(rounds_with_two_holders, 0);
}

// Readers share the lock; a writer waits for them and keeps them out.
TEST(SharedMutex, ReadersShareAndAWriterExcludesThem) {
  SharedMutex mutex;
  {
    std::shared_lock first(mutex);
    std::shared_lock second(mutex, std::try_to_lock);
    EXPECT_TRUE(second.owns_lock());
    std::unique_lock writer(mutex, std::try_to_lock);
    EXPECT_FALSE(writer.owns_lock());
  }
  std::unique_lock writer(mutex);
  std::thread reader([&] {
    std::shared_lock lock(mutex, std::try_to_lock);
    EXPECT_FALSE(lock.owns_lock());
  });
  reader.join();
}

}  // namespace
}  // namespace qh
