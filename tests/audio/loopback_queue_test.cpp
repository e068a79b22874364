#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/loopback_queue.hpp"

namespace qh::platform::audio::pulse {
namespace {

// One second of buffer at 100 frames per second, one byte per frame; blocks of 30 frames arrive
// faster than anyone reads them.
TEST(LoopbackPacketQueue, HoldsTheAskedBufferAndCountsWhatItDrops) {
  LoopbackPacketQueue queue;
  queue.reset(100);
  const std::vector<std::byte> block(30, std::byte{7});
  for (int i = 0; i < 5; ++i) queue.push(block, 30, 1, 100, 10'000'000ull + i * 3'000'000ull);
  EXPECT_EQ(queue.queued_frames(), 90u);  // a fourth block would exceed the second
  EXPECT_EQ(queue.dropped_frames(), 60u);

  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(queue.front(), nullptr);
    EXPECT_EQ(queue.front()->device_position, 30u * i);
    EXPECT_EQ(queue.front()->flags, 0u);
    queue.pop_front();
  }
  EXPECT_EQ(queue.front(), nullptr);

  // After the gap, positions and time stamps go on from where the dropped blocks left them.
  queue.push(block, 30, 1, 100, 26'000'000ull);
  ASSERT_NE(queue.front(), nullptr);
  EXPECT_EQ(queue.front()->device_position, 150u);
  EXPECT_EQ(queue.front()->flags, kPacketDataDiscontinuity);
  EXPECT_EQ(queue.front()->counter_position, 7'000'000ull + 150u * 100'000ull);
  queue.pop_front();
  queue.push(block, 30, 1, 100, 29'000'000ull);
  EXPECT_EQ(queue.front()->flags, 0u);

  queue.reset(100);
  EXPECT_EQ(queue.front(), nullptr);
  queue.push(block, 30, 1, 100, 50'000'000ull);
  EXPECT_EQ(queue.front()->device_position, 0u);
}

}  // namespace
}  // namespace qh::platform::audio::pulse
