/*
 * Opens the first capture device, checks that it is input-only with exactly one supported format,
 * then records about a tenth of a second in it. Blocks and errors reach the test through callbacks
 * that update shared counters under one mutex and wake the waiting test body.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/windows/wasapi_capture.hpp"
#include "platform/windows/wasapi_loopback.hpp"

namespace qh::platform::windows {
namespace {

class WasapiCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(enter_com_thread()); }
  // The test body's devices and stream are locals, so they are destroyed before this leaves COM.
  void TearDown() override { leave_com_thread(); }
};

TEST_F(WasapiCaptureTest, AMicrophoneDeliversBlocksInItsOwnFormat) {
  auto devices = wasapi_capture_devices();
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_FALSE(devices->empty());  // the null sink's monitor at least
  auto& device = devices->front();
  EXPECT_TRUE(device->supports_input());
  EXPECT_FALSE(device->supports_output());
  EXPECT_FALSE(device->open_output_stream());
  auto name = device->name();
  ASSERT_TRUE(name) << name.error();
  EXPECT_FALSE(name->empty());

  auto configs = device->supported_input_configs();
  ASSERT_TRUE(configs) << configs.error();
  ASSERT_EQ(configs->size(), 1u);
  const auto& own = configs->front();
  const audio::StreamConfig config{own.channels, own.min_rate, own.format};
  // The shared-mode formats a device offers here: 32-bit float or 16-bit samples.
  const std::size_t frame_bytes = own.channels * (own.format == audio::SampleFormat::F32 ? 4u : 2u);

  // Any other format is refused rather than delivered wrongly.
  EXPECT_FALSE(device->build_input_stream(
      {own.channels, own.min_rate + 1, own.format}, [](auto) {}, [](auto) {}));

  // Declared before the stream, so they outlive it: its callbacks hold references to them.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t bytes = 0;
  bool misaligned = false;
  std::string error;
  auto stream = device->build_input_stream(
      config,
      [&](std::span<const std::byte> block) {
        std::lock_guard lock(mutex);
        // Sticky, so one block ending in mid-frame fails the test even if later blocks are whole.
        misaligned = misaligned || block.size() % frame_bytes != 0;
        bytes += block.size();
        changed.notify_all();
      },
      [&](const std::string& text) {
        std::lock_guard lock(mutex);
        error = text;
        changed.notify_all();
      });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  {
    // A tenth of a second of audio.
    std::unique_lock lock(mutex);
    // At 48000 Hz, stereo float, this waits for 4800 frames of 8 bytes, 38400 bytes in all. A
    // reported error also ends the wait, and the check below then shows its text.
    changed.wait(lock, [&] { return !error.empty() || bytes >= own.min_rate / 10 * frame_bytes; });
  }
  EXPECT_EQ(error, "");
  EXPECT_FALSE(misaligned);
  EXPECT_TRUE((*stream)->pause());
}

}  // namespace
}  // namespace qh::platform::windows
