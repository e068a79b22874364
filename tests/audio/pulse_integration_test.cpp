// Records a private PulseAudio daemon: espeak-ng speech is played into a null sink through the
// real playback path, and its monitor is captured through the real backend both as a microphone
// and as call audio. The daemon is started here and stopped after every test.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <fcntl.h>

#include "audio_feedback.hpp"
#include "audio_test_support.hpp"
#include "audio_toolkit/audio/devices.hpp"
#include "audio_toolkit/audio/recorder.hpp"
#include "audio_toolkit/audio/system_audio/capture_worker.hpp"
#include "audio_toolkit/vad.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "private_pulse.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qh::test::audio {
namespace {

using namespace std::chrono_literals;
namespace aa = qh::audio_toolkit::audio;
namespace vad = qh::audio_toolkit::vad;

class PrivatePulse : public ::testing::Test {
 protected:
  // A failed ASSERT inside start() only leaves start(); the wrapper makes it end SetUp as well.
  // GoogleTest then skips the test body but still runs TearDown, so a daemon that came up too late
  // is stopped too.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(daemon.start()); }
  void TearDown() override { daemon.stop(); }

  // Plays espeak-ng speech into the null sink through the program's own playback path.
  void play_speech() {
    daemon.play_speech("Blood pressure is one hundred and twenty over eighty. The patient feels better today.");
  }

  PrivatePulseDaemon daemon;
  // Refers into daemon, so it has to be declared after it.
  TempDir& runtime = daemon.runtime;
};

std::unique_ptr<vad::SpeechDetector> silero_smoothed() {
  auto silero =
      vad::SileroVad::create(std::filesystem::path(QH_BINARY_DIR) / "resources/models/silero_vad_v4.onnx", 16000);
  // ASSERT can't be used in a function that returns a value, so a missing model is recorded as a
  // failure here and the caller gets a null detector.
  EXPECT_TRUE(silero);
  if (!silero) return nullptr;
  (*silero)->set_threshold(0.3f);
  return std::make_unique<vad::VadSmoother>(std::move(*silero), 15, 15, 2);
}

// Sums in double so that small squares aren't lost in a long recording, and returns 0 for an empty
// one instead of dividing by zero.
float rms(const std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return v.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(v.size())));
}

TEST_F(PrivatePulse, ListsTheNullSinkAndItsMonitor) {
  auto inputs = aa::enumerate_input_devices();
  ASSERT_TRUE(inputs) << inputs.error();
  ASSERT_FALSE(inputs->empty());
  EXPECT_EQ((*inputs)[0].name, "Monitor of QhNull");
  EXPECT_TRUE((*inputs)[0].is_default);
  auto outputs = aa::enumerate_output_devices();
  ASSERT_TRUE(outputs);
  // Exactly one output shows that the backend talks to the private daemon and not to a sound
  // server of the machine.
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ((*outputs)[0].name, "QhNull");
  EXPECT_TRUE((*outputs)[0].is_default);
}

TEST_F(PrivatePulse, RecordsSpeechAsMicrophoneAndAsCallAudio) {
  // Guards everything both recorders' callbacks write. These buffers are declared before the
  // recorders that refer to them, so they are destroyed after them.
  std::mutex m;
  std::vector<float> mic_frames;
  std::size_t frame_count = 0;
  float loudest_band = 0.0f;
  std::vector<float> call_samples;
  std::size_t call_levels = 0;

  auto mic = aa::AudioRecorder()
                 .with_detector(silero_smoothed())
                 .with_sample_callback([&](std::vector<float> f) {
                   std::lock_guard l(m);
                   // Frames reach this callback in blocks of 480 samples, 30 ms at 16 kHz,
                   // whatever the sink's 44.1 kHz rate.
                   EXPECT_EQ(f.size(), 480u);
                   ++frame_count;
                   mic_frames.insert(mic_frames.end(), f.begin(), f.end());
                 })
                 .with_level_callback([&](std::vector<float> levels) {
                   std::lock_guard l(m);
                   for (float v : levels) loudest_band = std::max(loudest_band, v);
                 });
  auto call = aa::system_audio::SystemAudioRecorder()
                  .set_sample_callback([&](std::vector<float> s) {
                    std::lock_guard l(m);
                    call_samples.insert(call_samples.end(), s.begin(), s.end());
                  })
                  .set_level_callback([&](std::vector<float>) {
                    std::lock_guard l(m);
                    ++call_levels;
                  });

  ASSERT_TRUE(mic.open());  // the default input: the sink's monitor
  ASSERT_TRUE(call.initialize());
  // Taken before the microphone starts, as the starting point given to the call track.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(mic.start(true));
  ASSERT_TRUE(call.start(t0));
  play_speech();
  auto kept = mic.stop();
  ASSERT_TRUE(kept) << kept.error();
  auto call_rest = call.stop();
  ASSERT_TRUE(call_rest) << call_rest.error();
  mic.close();

  // Locked only after both recorders have stopped: a stop can still deliver a last frame, and that
  // callback needs this mutex.
  std::lock_guard l(m);
  // 50 frames of 480 samples are 1.5 s of audio.
  EXPECT_GT(frame_count, 50u) << "16 kHz frames delivered";
  EXPECT_GT(rms(mic_frames), 0.01f);
  EXPECT_GT(loudest_band, 0.3f) << "levels reported";
  EXPECT_GT(kept->size(), 16000u) << "the speech detector kept speech";
  // The sample callback gets all frames, while stop() returns only what the detector kept, so the
  // kept part has to be shorter.
  EXPECT_LT(kept->size(), mic_frames.size());

  EXPECT_GT(call_samples.size(), 16000u);
  EXPECT_GT(rms(call_samples), 0.01f);
  EXPECT_GT(call_levels, 0u);
  // The first detector was moved into the microphone recorder, so the call audio is judged by a
  // new one.
  auto detector = silero_smoothed();
  std::size_t speech = 0;
  // Steps through whole 480-sample windows; a shorter rest at the end is left out because the span
  // has to stay inside the buffer.
  for (std::size_t off = 0; off + 480 <= call_samples.size(); off += 480) {
    auto r = detector->is_speech(std::span<const float>(call_samples).subspan(off, 480));
    ASSERT_TRUE(r);
    speech += *r ? 1 : 0;
  }
  // More than 20 windows of 30 ms means over 600 ms of detected speech.
  EXPECT_GT(speech, 20u) << "speech detected in call audio";
}

}  // namespace
}  // namespace qh::test::audio
