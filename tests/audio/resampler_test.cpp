/*
 * Checks that float samples pushed in uneven amounts come back through a callback as whole frames
 * of one fixed size. The tests make a resampler with create, feed it with push and end with
 * finish, which hands out the remainder padded with zeros. With equal rates the output is compared
 * sample by sample; with unequal rates only the size and the number of frames are checked.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "audio_toolkit/audio/resampler.hpp"

namespace qh::test::audio {
namespace {

using qh::audio_toolkit::audio::StreamResampler;
using namespace std::chrono_literals;

// With the default start the values differ from each other and from zero, so a lost, repeated or
// padded sample shows in a comparison.
std::vector<float> ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(StreamResampler, EqualRatesOnlyRegroupIntoFrames) {
  auto r = StreamResampler::create(16000, 16000, 30ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frame_size(), 480u);
  EXPECT_FALSE(r->resampling());
  std::vector<std::vector<float>> frames;
  auto keep = [&](std::span<const float> f) { frames.emplace_back(f.begin(), f.end()); };
  const auto input = ramp(1000);
  r->push(input, keep);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], std::vector<float>(input.begin(), input.begin() + 480));
  EXPECT_EQ(frames[1], std::vector<float>(input.begin() + 480, input.begin() + 960));
  // 1000 samples fill two frames of 480; finish pads the 40 left over with 440 zeros.
  r->finish(keep);
  ASSERT_EQ(frames.size(), 3u);
  std::vector<float> last(input.begin() + 960, input.end());
  last.resize(480, 0.0f);
  EXPECT_EQ(frames[2], last);
  // Nothing from before the flush comes out again.
  r->push(ramp(100), keep);
  r->push({}, keep);
  EXPECT_EQ(frames.size(), 3u);
  r->finish(keep);
  // The first finish emptied the buffer, so a second one adds no frame and the count stays at 4.
  r->finish(keep);
  EXPECT_EQ(frames.size(), 4u);
}

TEST(StreamResampler, FinishOnEmptyBuffersEmitsNothing) {
  for (std::uint32_t rate : {16000u, 48000u}) {
    auto r = StreamResampler::create(rate, 16000, 30ms);
    int frames = 0;
    r->finish([&](std::span<const float>) { ++frames; });
    EXPECT_EQ(frames, 0) << rate;
  }
}

struct RateCase {
  std::uint32_t input_rate;
  std::size_t seconds;
};

TEST(StreamResampler, ResamplesInFixedBlocksToWholeFrames) {
  for (const auto& c : {RateCase{48000, 3}, RateCase{44100, 3}, RateCase{8000, 3}}) {
    auto r = StreamResampler::create(c.input_rate, 16000, 30ms);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->resampling());
    std::vector<std::size_t> sizes;
    auto keep = [&](std::span<const float> f) { sizes.push_back(f.size()); };
    r->push(std::vector<float>(StreamResampler::kBlockSize - 1, 0.1f), keep);
    EXPECT_TRUE(sizes.empty()) << "nothing before the first full block at " << c.input_rate;
    r->push(std::vector<float>(c.input_rate * c.seconds, 0.1f), keep);
    r->finish(keep);
    for (auto s : sizes) EXPECT_EQ(s, 480u);
    // About 16000 samples per second of input come out, give or take the filter's latency and the
    // zero padding of the last block.
    const double expected = 16000.0 * static_cast<double>(c.seconds) / 480.0;
    // Padding weighs more at low rates: 1024 samples make about 4.3 frames at 8000 Hz, but 0.7 at
    // 48000 Hz.
    const double padding = 1024.0 * 16000.0 / c.input_rate / 480.0;
    EXPECT_GE(static_cast<double>(sizes.size()), expected - 3) << c.input_rate;
    EXPECT_LE(static_cast<double>(sizes.size()), expected + padding + 2) << c.input_rate;
  }
}

TEST(StreamResampler, RefusesFramesShorterThanHalfASample) {
  // 10 microseconds at 16000 Hz is 0.16 samples, which rounds to an empty frame.
  auto r = StreamResampler::create(16000, 16000, std::chrono::microseconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "frame duration too short");
  EXPECT_TRUE(StreamResampler::create(16000, 16000, std::chrono::microseconds(32)));  // 0.512 rounds to 1
}

}  // namespace
}  // namespace qh::test::audio
