/*
 * Checks how SpectrumMeter divides the spectrum into 16 bands and when feed() returns levels.
 * Samples collect across calls until a window of 512 is full; surplus from the completing call is
 * dropped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio_toolkit/audio/visualizer.hpp"

namespace qh::test::audio {
namespace {

using qh::audio_toolkit::audio::SpectrumMeter;
using Bands = std::vector<std::pair<std::size_t, std::size_t>>;

// Bands are pairs of first bin and end bin. A bin is rate / 512 wide: at 16 kHz that is 31.25 Hz,
// so 80 Hz falls at 2.56 and gives bin 2. At 48 kHz it is 93.75 Hz, so 80 Hz gives bin 0, and
// narrow bands keep one bin even if they repeat, as {1, 2} does.
TEST(SpectrumMeter, BandTablesFollowTheQuadraticSpacing) {
  const std::vector<std::pair<std::uint32_t, Bands>> cases = {
      {16000,
       {{2, 3},
        {3, 4},
        {4, 6},
        {6, 10},
        {10, 14},
        {14, 20},
        {20, 26},
        {26, 33},
        {33, 42},
        {42, 51},
        {51, 61},
        {61, 73},
        {73, 85},
        {85, 98},
        {98, 112},
        {112, 128}}},
      {48000,
       {{0, 1},
        {1, 2},
        {1, 2},
        {2, 3},
        {3, 4},
        {4, 6},
        {6, 8},
        {8, 11},
        {11, 14},
        {14, 17},
        {17, 20},
        {20, 24},
        {24, 28},
        {28, 32},
        {32, 37},
        {37, 42}}},
  };
  for (const auto& [rate, bands] : cases) {
    EXPECT_EQ(SpectrumMeter::standard(rate).bands(), bands) << rate;
  }
}

TEST(SpectrumMeter, UpperEdgeIsClampedToNyquist) {
  // 6000 Hz: Nyquist 3000 Hz, so the last band ends at bin 3000 × 512 / 6000 = 256.
  auto meter = SpectrumMeter::standard(6000);
  EXPECT_EQ(meter.bands().back().second, 256u);
  EXPECT_EQ(meter.bands().front().first, 6u);  // 80 Hz
}

TEST(SpectrumMeter, ReturnsLevelsOncePerWholeWindowAndDropsTheRest) {
  auto meter = SpectrumMeter::standard(16000);
  EXPECT_FALSE(meter.feed(std::vector<float>(511, 0.0f)));
  auto levels = meter.feed(std::vector<float>(1, 0.0f));
  ASSERT_TRUE(levels);
  EXPECT_EQ(*levels, std::vector<float>(16, 0.0f));  // digital silence

  auto once = meter.feed(std::vector<float>(700, 0.1f));
  ASSERT_TRUE(once);
  // Had the 188 been kept, 188 + 511 = 699 samples would have completed a window here.
  EXPECT_FALSE(meter.feed(std::vector<float>(511, 0.1f)));  // the 188 extra samples were discarded
  meter.reset();
  // The reset dropped the 511 pending samples, so counting starts anew: 500 + 11 is one short of a
  // window.
  EXPECT_FALSE(meter.feed(std::vector<float>(500, 0.1f)));
  EXPECT_FALSE(meter.feed(std::vector<float>(11, 0.1f)));
  EXPECT_TRUE(meter.feed(std::vector<float>(1, 0.1f)));
}

TEST(SpectrumMeter, A62HzSineLightsBandZero) {
  auto meter = SpectrumMeter::standard(16000);
  std::vector<float> sine(512);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    // 62.5 Hz is exactly bin 2 at 16 kHz, two whole cycles in 512 samples, and band zero is {2,
    // 3}.
    sine[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 62.5 * static_cast<double>(i) / 16000.0));
  }
  auto levels = meter.feed(sine);
  ASSERT_TRUE(levels);
  EXPECT_FLOAT_EQ((*levels)[0], 1.0f);
  EXPECT_LT((*levels)[15], 0.1f);
}

}  // namespace
}  // namespace qh::test::audio
