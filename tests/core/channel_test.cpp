#include <gtest/gtest.h>

#include <thread>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndEndsWhenClosed) {
  Channel<int> ch;
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) ch.send(i);
    ch.close();
  });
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

TEST(FakeClock, SleepersWakeOnlyWhenTimeIsAdvanced) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    clock.sleep_for(10s);
    woke = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(9s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace qh
