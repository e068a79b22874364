#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "audio_feedback.hpp"
#include "core/utf8_path.hpp"
#include "platform/windows/wasapi_host.hpp"
#include "platform/windows/wasapi_render.hpp"

namespace qh::platform::windows {
namespace {

namespace audio = platform::audio;

audio::Sound sound(std::uint16_t channels, std::uint32_t rate, std::vector<float> samples) {
  return audio::Sound{channels, rate, std::move(samples)};
}

TEST(WasapiRender, ASoundIsBroughtToTheEndpointsChannelsRateSpeedAndVolume) {
  struct Case {
    const char* name;
    audio::Sound in;
    std::uint16_t channels;
    std::uint32_t rate;
    float volume, speed;
    std::vector<float> out;
  };
  const Case cases[] = {
      // Mono to stereo at three times the rate: every channel, neighbours interpolated.
      {"upsampled",
       sound(1, 16000, {0.0f, 0.3f}),
       2,
       48000,
       1.0f,
       1.0f,
       {0.0f, 0.0f, 0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f}},
      // Twice as fast at the same rate: every other frame.
      {"faster", sound(1, 48000, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}), 1, 48000, 1.0f, 2.0f, {0.1f, 0.3f, 0.5f}},
      // Louder than full scale is clipped; a third channel the sound lacks stays silent.
      {"clipped", sound(2, 48000, {0.5f, -0.5f}), 3, 48000, 3.0f, 1.0f, {1.0f, -1.0f, 0.0f}},
      // Stereo to one channel keeps the first.
      {"narrowed", sound(2, 48000, {0.25f, 0.75f, 0.5f, 1.0f}), 1, 48000, 1.0f, 1.0f, {0.25f, 0.5f}},
      {"empty", sound(1, 16000, {}), 2, 48000, 1.0f, 1.0f, {}},
      {"stopped", sound(1, 16000, {0.5f}), 2, 48000, 1.0f, 0.0f, {}},
  };
  for (const Case& c : cases) {
    const std::vector<float> out = mix_for_endpoint(c.in, c.channels, c.rate, c.volume, c.speed);
    ASSERT_EQ(out.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-5f) << c.name << " sample " << i;
  }
}

// Through Wine's PulseAudio driver to the private daemon's null sink.
TEST(WasapiRender, TheDefaultSpeakersPlayASoundToItsEnd) {
  auto host = make_wasapi_host();
  auto all = host->devices();
  ASSERT_TRUE(all) << all.error();
  bool has_input = false, has_output = false;
  for (const auto& d : *all) {
    has_input = has_input || d->supports_input();
    has_output = has_output || d->supports_output();
  }
  EXPECT_TRUE(has_input);
  EXPECT_TRUE(has_output);

  auto speakers = host->default_output_device();
  ASSERT_TRUE(speakers);
  EXPECT_TRUE(speakers->supports_output());
  auto stream = speakers->open_output_stream();
  ASSERT_TRUE(stream) << stream.error();

  // Half a second of a 440 Hz tone: the call returns once the engine has played it, so no sooner
  // than the sound lasts.
  std::vector<float> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
  }
  const auto started = std::chrono::steady_clock::now();
  auto played = (*stream)->play_to_end(sound(1, 16000, std::move(tone)), 0.8f, 1.0f);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(played) << played.error();
  EXPECT_GE(took, std::chrono::milliseconds(450));

  // A sound the device cannot play is refused without touching it.
  auto refused = (*stream)->play_to_end(sound(0, 16000, {0.1f}), 1.0f, 1.0f);
  EXPECT_FALSE(refused);
}

// Endpoints carry the names the system's sound settings show them by: under Wine the private
// daemon's null sink is "QhNull" (its description) and its monitor source "Monitor of QhNull".
TEST(WasapiEndpoints, AreNamedAsTheSystemNamesThem) {
  auto all = make_wasapi_host()->devices();
  ASSERT_TRUE(all) << all.error();
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& d : *all) {
    auto name = d->name();
    ASSERT_TRUE(name) << name.error();
    seen.emplace_back(*name, d->supports_output());
  }
  EXPECT_THAT(seen, ::testing::Contains(std::pair<std::string, bool>("QhNull", true)));
  EXPECT_THAT(seen, ::testing::Contains(std::pair<std::string, bool>("Monitor of QhNull", false)));
}

// The start and stop sounds the program plays when audio feedback is on are built beside it and
// play to the end on the default speakers.
TEST(WasapiRender, TheFeedbackCuesBesideTheProgramPlay) {
  for (const char* name : {"rec_start.wav", "rec_stop.wav"}) {
    const auto path = path_from_utf8(QH_PROGRAM_RESOURCES) / name;
    const auto played = audio_feedback::play_wav_file(path, std::nullopt);
    EXPECT_TRUE(played) << name << ": " << (played ? "" : played.error());
  }
}

}  // namespace
}  // namespace qh::platform::windows
