/*
 * Checks two pure functions of the recorder with tables of cases. append_mono turns a block of raw
 * device samples into mono floats, and choose_input_config picks a stream setup from the ranges a
 * device offers. A case's name is printed when it fails, so a new case needs little more than a
 * new row.
 */
#include <gtest/gtest.h>

#include <limits>

#include "audio_test_support.hpp"
#include "audio_toolkit/audio/recorder.hpp"

namespace qh::test::audio {
namespace {

using qh::audio_toolkit::audio::append_mono;
using qh::audio_toolkit::audio::choose_input_config;
using F = pa::SampleFormat;

struct MonoCase {
  const char* name;
  F format;
  std::uint16_t channels;
  std::vector<std::byte> block;
  std::vector<float> expected;
};

TEST(FormatConversion, ConvertsAndAveragesEveryFormat) {
  // Signed samples are divided by the size of their negative limit: 16384 / 32768 = 0.5. Unsigned
  // ones are first centred on 128: (192 - 128) / 128 = 0.5. Floats pass through unclamped, as -2.0
  // shows. Channels are averaged per frame, so the stereo frame 16384, 0 gives 0.25.
  const std::vector<MonoCase> cases = {
      {"i8", F::I8, 1, bytes_of<std::int8_t>({-128, 64, 0}), {-1.0f, 0.5f, 0.0f}},
      {"u8", F::U8, 1, bytes_of<std::uint8_t>({0, 128, 192}), {-1.0f, 0.0f, 0.5f}},
      {"i16", F::I16, 1, bytes_of<std::int16_t>({-32768, 16384}), {-1.0f, 0.5f}},
      {"i32", F::I32, 1, bytes_of<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 1 << 30}), {-1.0f, 0.5f}},
      {"f32", F::F32, 1, bytes_of<float>({0.25f, -2.0f}), {0.25f, -2.0f}},
      // Five values of a stereo block: two whole frames, the fifth value is dropped.
      {"i16 stereo partial frame", F::I16, 2, bytes_of<std::int16_t>({16384, -16384, 16384, 0, 32767}), {0.0f, 0.25f}},
      {"f32 three channels", F::F32, 3, bytes_of<float>({0.3f, 0.3f, 0.3f}), {(0.3f + 0.3f + 0.3f) / 3.0f}},
  };
  for (const auto& c : cases) {
    std::vector<float> out;
    append_mono(c.block, c.format, c.channels, out);
    // Compared exactly, not within a tolerance. The three-channel row therefore spells out its
    // expected value as a sum and a division, so that it rounds the same way.
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

struct ChoiceCase {
  const char* name;
  // The fields are channels, lowest rate, highest rate and format.
  std::vector<pa::SupportedInputConfig> configs;
  std::optional<pa::StreamConfig> expected;  // none: refused
};

TEST(InputConfigChoice, PicksClosestRateThenFormat) {
  // The target is 16 kHz, and distance from it outweighs format: i16 at 16000 is 0 away, f32 at
  // 44100 is 28100 away. Format decides between equal rates, and the number of channels doesn't
  // count, so stereo f32 beats mono i16. A range of 22050 to 96000 yields its nearest end, 22050.
  const std::vector<ChoiceCase> cases = {
      {"i16 at 16 kHz beats f32 at 44.1-48 kHz",
       {{2, 44100, 48000, F::F32}, {1, 16000, 16000, F::I16}},
       pa::StreamConfig{1, 16000, F::I16}},
      {"f32 beats i16 when both cover 16 kHz",
       {{1, 8000, 48000, F::I16}, {2, 8000, 48000, F::F32}},
       pa::StreamConfig{2, 16000, F::F32}},
      {"equal scores keep the first",
       {{1, 48000, 48000, F::I16}, {2, 48000, 48000, F::I16}},
       pa::StreamConfig{1, 48000, F::I16}},
      {"rate clamps into the range", {{1, 22050, 96000, F::F32}}, pa::StreamConfig{1, 22050, F::F32}},
      {"u8 beats i8", {{1, 16000, 16000, F::I8}, {1, 16000, 16000, F::U8}}, pa::StreamConfig{1, 16000, F::U8}},
      {"unimplemented formats are skipped",
       {{1, 16000, 16000, F::F64}, {1, 44100, 44100, F::I32}},
       pa::StreamConfig{1, 44100, F::I32}},
      {"nothing implemented", {{1, 16000, 16000, F::F64}}, std::nullopt},
      {"no configuration", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = choose_input_config(c.configs);
    // An empty list and a list of unimplemented formats end in the same error. There is no chosen
    // value to compare, hence the continue.
    if (!c.expected) {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error(), "Input device has no supported implemented sample format") << c.name;
      continue;
    }
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(chosen->channels, c.expected->channels) << c.name;
    EXPECT_EQ(chosen->sample_rate, c.expected->sample_rate) << c.name;
    EXPECT_EQ(chosen->format, c.expected->format) << c.name;
  }
}

}  // namespace
}  // namespace qh::test::audio
