/*
 * Checks how threads and tasks hand values to each other and how they wait. One side sends through
 * a Channel, a one-shot pair or a block queue, the other receives and checks order, completeness
 * and the reason a wait ended. The one-shot and runtime tests wait at most five seconds, so a lost
 * message fails them instead of hanging. Threads are jthreads declared after what they use, so
 * they are joined before it is destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/spsc_queue.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndEndsWhenClosed) {
  Channel<int> ch;
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) ch.send(i);
    ch.close();
  });
  // Closing does not discard what was sent: recv gives out 0 to 99 and only then ends the loop,
  // leaving `expected` at 100.
  int expected = 0;
  while (auto v = ch.recv()) EXPECT_EQ(*v, expected++);
  EXPECT_EQ(expected, 100);
  EXPECT_FALSE(ch.try_send(1));
}

TEST(Channel, BoundedRefusesWhenFullAndTimesOutWhenEmpty) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(*ch.recv_for(1ms), 1);
  EXPECT_EQ(*ch.recv_for(1ms), 2);
  EXPECT_EQ(ch.recv_for(5ms).error(), RecvError::Timeout);
}

TEST(OneShot, AnswersOnceTimesOutOrReportsADroppedSender) {
  {
    auto [tx, rx] = oneshot<int>();
    std::jthread t([tx = std::move(tx)]() mutable { tx.send(7); });
    EXPECT_EQ(*rx.wait_for(5s), 7);
  }
  {
    auto [tx, rx] = oneshot<int>();
    // The sender is still alive in this scope, so the wait ends with Timeout and not with Closed.
    EXPECT_EQ(rx.wait_for(5ms).error(), RecvError::Timeout);
  }
  {
    auto pair = oneshot<int>();
    auto rx = std::move(pair.second);
    { auto dropped = std::move(pair.first); }
    EXPECT_EQ(rx.wait_for(5s).error(), RecvError::Closed);
  }
}

TEST(Runtime, RunsTasksAndCoroutines) {
  rt::Runtime runtime(2, 1);
  auto [tx, rx] = oneshot<int>();
  auto sender = std::make_shared<OneShotSender<int>>(std::move(tx));
  runtime.co_spawn([sender]() -> rt::asio::awaitable<void> {
    co_await rt::sleep_for(1ms);
    sender->send(42);
  });
  EXPECT_EQ(*rx.wait_for(5s), 42);
  auto [tx2, rx2] = oneshot<int>();
  auto s2 = std::make_shared<OneShotSender<int>>(std::move(tx2));
  runtime.spawn_blocking([s2] { s2->send(5); });
  EXPECT_EQ(*rx2.wait_for(5s), 5);
}

// A task still waiting when the runtime shuts down is destroyed then, with what it holds: a task
// that holds the runtime itself (as every task holding the app does) would otherwise keep it alive.
TEST(Runtime, ShutdownDestroysTasksStillWaiting) {
  auto runtime = std::make_shared<rt::Runtime>(2, 1);
  std::weak_ptr<rt::Runtime> watched = runtime;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> held_watch = held;
  auto [tx, rx] = oneshot<int>();
  auto started = std::make_shared<OneShotSender<int>>(std::move(tx));
  runtime->co_spawn([runtime, held = std::move(held), started]() -> rt::asio::awaitable<void> {
    started->send(1);
    co_await rt::sleep_for(1h);
  });
  // Waits until the task has begun, so that shutdown meets a running coroutine with an hour of
  // sleep ahead, not one still queued.
  ASSERT_EQ(*rx.wait_for(5s), 1);
  runtime->shutdown();
  EXPECT_TRUE(held_watch.expired());
  // Gives up the test's own reference; the runtime can go only if the task's copy went with it at
  // shutdown.
  runtime.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(FakeClock, SleepersWakeOnlyWhenTimeIsAdvanced) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    clock.sleep_for(10s);
    woke = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  // The loop above must see the sleeper first. If the 9 s passed before it slept, its 10 s would
  // count from there, and the last second would not wake it.
  clock.advance(9s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(SpscBlockQueue, KeepsBlocksInOrderAcrossThreadsAndCountsWhatDidNotFit) {
  SpscBlockQueue<int> queue(64, 4);
  constexpr int kBlocks = 30000;
  std::atomic<std::uint64_t> refused{0};
  std::jthread producer([&] {
    std::vector<int> block(7);
    for (int b = 0; b < kBlocks; ++b) {
      // Block b holds b*7 to b*7+6, so block 2 is 14 to 20. All values differ and rise, which
      // makes a lost order, a torn block or a repeat visible in `got`.
      std::iota(block.begin(), block.end(), b * 7);
      if (!queue.push(block)) refused += block.size();
    }
  });
  std::vector<int> got;
  std::vector<int> block;
  // Every value ends up either received or refused, so the loop is done when both add up to
  // 210000.
  while (got.size() + refused.load() < 7u * kBlocks) {
    if (!queue.pop(block)) continue;
    ASSERT_EQ(block.size(), 7u);
    EXPECT_EQ(block[0] % 7, 0);  // whole blocks only
    got.insert(got.end(), block.begin(), block.end());
    // pop appends to the vector, so it is emptied before the next block.
    block.clear();
  }
  producer.join();
  EXPECT_FALSE(queue.pop(block));
  EXPECT_EQ(got.size() + refused.load(), 7u * kBlocks);
  EXPECT_EQ(queue.take_dropped(), refused.load());
  EXPECT_EQ(queue.take_dropped(), 0u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());  // nothing twice
}

TEST(SpscBlockQueue, BoundedInValuesAndBlocksAndDiscardable) {
  SpscBlockQueue<float> queue(8, 2);
  EXPECT_TRUE(queue.push(std::vector<float>{1, 2, 3}));
  EXPECT_FALSE(queue.push(std::vector<float>(6, 9.0f)));  // 3 + 6 values exceed 8
  EXPECT_TRUE(queue.push(std::vector<float>{4, 5}));
  EXPECT_FALSE(queue.push(std::vector<float>{6}));  // a third block
  // Refused blocks count by their values: 6 + 1.
  EXPECT_EQ(queue.take_dropped(), 7u);
  std::vector<float> out;
  EXPECT_TRUE(queue.pop(out));
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
  // Two values are left after the pop, and 2 + 6 fills the 8 exactly.
  EXPECT_TRUE(queue.push(std::vector<float>{6, 7, 8, 9, 10, 11}));  // wraps around its storage
  out.clear();
  EXPECT_TRUE(queue.pop(out));
  EXPECT_TRUE(queue.pop(out));
  EXPECT_EQ(out, (std::vector<float>{4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_TRUE(queue.push(std::vector<float>{1}));
  queue.discard();
  EXPECT_FALSE(queue.pop(out));
}

}  // namespace
}  // namespace qh
