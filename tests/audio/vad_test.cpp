#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include <fmt/format.h>

#include "audio_test_support.hpp"
#include "audio_toolkit/vad.hpp"
#include "support/temp_dir.hpp"

namespace qh::test::audio {
namespace {

using namespace qh::audio_toolkit::vad;

// Answers a scripted sequence of speech decisions, one per frame.
class ScriptedDetector : public SpeechDetector {
 public:
  explicit ScriptedDetector(std::deque<bool> answers) : answers_(std::move(answers)) {}
  Result<SpeechFrame> process_frame(std::span<const float> frame) override {
    auto s = QH_TRY(is_speech(frame));
    return s ? SpeechFrame::speech(frame) : SpeechFrame::noise();
  }
  Result<bool> is_speech(std::span<const float> frame) override {
    // The length is checked before an answer is taken, so a refused frame does not use up the
    // script.
    if (frame.size() != kFrameSamples)
      return Err(fmt::format("expected {} samples, got {}", kFrameSamples, frame.size()));
    // front() on an empty deque is undefined behaviour, so the script must not run out.
    bool a = answers_.front();
    answers_.pop_front();
    return a;
  }
  void reset() override {}

 private:
  std::deque<bool> answers_;
};

// A model that returns scripted probabilities (or a failure).
class ScriptedModel : public SileroModel {
 public:
  explicit ScriptedModel(std::deque<Result<float>> p) : p_(std::move(p)) {}
  // The samples are ignored here, so a length error seen through this model comes from SileroVad
  // and uses up no probability.
  Result<float> speech_probability(std::span<const float>) override {
    auto v = p_.front();
    p_.pop_front();
    return v;
  }

 private:
  std::deque<Result<float>> p_;
};

// Runs a decision pattern ('S' speech, '.' noise) through a standard smoother and reports, per
// frame, the number of samples released (0 for Noise).
std::vector<std::size_t> smooth(const std::string& pattern) {
  std::deque<bool> answers;
  for (char ch : pattern) answers.push_back(ch == 'S');
  // The numbers are 15 frames of pre-roll, 15 frames of hangover and 2 speech frames in a row for
  // an onset.
  VadSmoother smoother(std::make_unique<ScriptedDetector>(answers), 15, 15, 2);
  std::vector<std::size_t> out;
  const std::vector<float> frame(kFrameSamples, 0.0f);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    auto r = smoother.process_frame(frame);
    // A failed call is recorded as 0 too, so the table cannot tell an error from noise.
    out.push_back(r && r->is_speech() ? r->samples.size() : 0);
  }
  return out;
}

std::size_t frames(std::size_t n) { return n * kFrameSamples; }

TEST(VadSmoother, OnsetPreRollAndHangoverTable) {
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<std::size_t> expected;
  };
  const std::string silence20(20, '.');
  std::vector<Case> cases;
  cases.push_back({"one speech frame starts nothing", ".S..", {0, 0, 0, 0}});
  cases.push_back({"speech from the first frame", "SS", {0, frames(2)}});
  {
    std::vector<std::size_t> e(22, 0);
    // The second S is frame 21. It comes out together with the 15 frames before it, 14 silent ones
    // and the first S, which makes 16; the older silence has been dropped.
    e[21] = frames(16);
    cases.push_back({"two speech frames after long silence release 16 frames", silence20 + "SS", e});
  }
  {
    // After the last speech frame exactly 15 frames pass; the 16th ends speech.
    std::vector<std::size_t> e = {0, frames(2)};
    // The 18 entries are 2 for the onset, 15 for the hangover and 1 for the frame that ends
    // speech.
    for (int i = 0; i < 15; ++i) e.push_back(frames(1));
    e.push_back(0);
    cases.push_back({"hangover of 15 frames", "SS" + std::string(16, '.'), e});
  }
  {
    std::vector<std::size_t> e = {0, frames(2)};
    for (int i = 0; i < 5; ++i) e.push_back(frames(1));
    e.push_back(frames(1));  // speech inside the hangover restarts the count
    for (int i = 0; i < 15; ++i) e.push_back(frames(1));
    e.push_back(0);
    cases.push_back(
        {"speech inside the hangover restarts it", "SS" + std::string(5, '.') + "S" + std::string(16, '.'), e});
  }
  {
    // A lone speech frame comes out later as part of the pre-roll of an onset within 15 frames.
    std::vector<std::size_t> e(7, 0);
    // The lone S at index 1 starts nothing, but the onset at index 6 releases all 7 frames so far,
    // since fewer than 16 are queued.
    e[6] = frames(7);
    cases.push_back({"a lone speech frame rides in the pre-roll", ".S...SS", e});
  }
  for (const auto& c : cases) EXPECT_EQ(smooth(c.pattern), c.expected) << c.name;
}

TEST(VadSmoother, ResetWhileInSpeechNeedsANewOnset) {
  VadSmoother smoother(std::make_unique<ScriptedDetector>(std::deque<bool>{true, true, true, true}), 15, 15, 2);
  const std::vector<float> frame(kFrameSamples, 0.0f);
  (void)smoother.process_frame(frame);
  ASSERT_TRUE(smoother.process_frame(frame)->is_speech());
  smoother.reset();
  // One speech frame after the reset is not enough, so both the in-speech state and the onset
  // count were cleared. ScriptedDetector's own reset does nothing, so the script simply goes on
  // with its third answer.
  EXPECT_FALSE(smoother.process_frame(frame)->is_speech());
  EXPECT_TRUE(smoother.process_frame(frame)->is_speech());
}

TEST(VadSmoother, WrongFrameLengthIsReturnedAndTheFrameStaysQueued) {
  // Two probabilities are enough for three calls, because the frame of the wrong length is refused
  // before the model is asked.
  auto inner =
      std::make_unique<SileroVad>(std::make_unique<ScriptedModel>(std::deque<Result<float>>{0.9f, 0.9f}), 0.3f);
  VadSmoother smoother(std::move(inner), 15, 15, 2);
  auto bad = smoother.process_frame(std::vector<float>(512, 0.0f));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "expected 480 samples, got 512");
  const std::vector<float> frame(kFrameSamples, 0.0f);
  EXPECT_FALSE(smoother.process_frame(frame)->is_speech());
  auto onset = smoother.process_frame(frame);
  ASSERT_TRUE(onset && onset->is_speech());
  // The refused frame was queued before the detector saw it, so the onset releases 512 + 2 * 480 =
  // 1472 samples.
  EXPECT_EQ(onset->samples.size(), 512u + 2 * kFrameSamples);
}

TEST(SileroVad, ThresholdIsStrictAndNotANumberIsNoSpeech) {
  struct Case {
    Result<float> probability;
    Result<bool> expected;
  };
  // A probability equal to the threshold is not speech. NaN compares false with everything, so it
  // counts as no speech rather than as an error. A model failure is passed on with a prefix.
  const std::vector<Case> cases = {
      {0.31f, true},
      {0.3f, false},
      {0.0f, false},
      {std::nanf(""), false},
      {Err("session broke"), Err("Silero VAD error: session broke")},
  };
  for (const auto& c : cases) {
    SileroVad vad(std::make_unique<ScriptedModel>(std::deque<Result<float>>{c.probability}), 0.3f);
    EXPECT_EQ(vad.is_speech(std::vector<float>(kFrameSamples, 0.0f)), c.expected);
  }
}

TEST(SileroVad, ErrorTexts) {
  EXPECT_EQ(vad_create_error("x"), "Failed to create VAD: x");
  EXPECT_EQ(silero_vad_error("y"), "Silero VAD error: y");
  auto rate = SileroVad::create(std::filesystem::path(QH_BINARY_DIR) / "resources/models/silero_vad_v4.onnx", 44100);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error(), "Unsupported sample rate, use 8000 or 16000!");
  auto missing = SileroVad::create("/nonexistent/silero.onnx", 16000);
  ASSERT_FALSE(missing);
  // The text depends on what the loader reports, so it is only required not to be empty.
  EXPECT_FALSE(missing.error().empty());
}

TEST(SileroVad, RealModelTellsSpeechFromSilence) {
  TempDir dir;
  auto speech =
      espeak_speech_16k(dir.path(), "The patient reports chest pain radiating to the left arm since yesterday");
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng produced no speech";
  auto vad = SileroVad::create(std::filesystem::path(QH_BINARY_DIR) / "resources/models/silero_vad_v4.onnx", 16000);
  ASSERT_TRUE(vad) << vad.error();
  (*vad)->set_threshold(0.3f);

  std::size_t silent_speech = 0;
  const std::vector<float> silence(kFrameSamples, 0.0f);
  // 60 frames of 480 samples are 1.8 seconds of silence, and a single false alarm fails the test.
  for (int i = 0; i < 60; ++i) silent_speech += *(*vad)->is_speech(silence) ? 1 : 0;
  EXPECT_EQ(silent_speech, 0u);

  std::size_t speech_frames = 0;
  std::size_t total = 0;
  // The loop stops before an incomplete last frame, which is_speech would refuse for its length.
  for (std::size_t off = 0; off + kFrameSamples <= speech.size(); off += kFrameSamples) {
    auto s = (*vad)->is_speech(std::span<const float>(speech).subspan(off, kFrameSamples));
    ASSERT_TRUE(s) << s.error();
    speech_frames += *s ? 1 : 0;
    ++total;
  }
  // Pauses between words may count as silence, so a third of the frames is enough.
  EXPECT_GT(speech_frames, total / 3) << speech_frames << " of " << total;
}

}  // namespace
}  // namespace qh::test::audio
