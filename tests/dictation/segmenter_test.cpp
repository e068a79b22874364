/*
 * Checks where a stream of audio frames, each already marked as speech or silence, is cut into
 * windows. Scripts of frames are pushed through a real segmenter, and the tests compare the
 * windows it returns with what stays in its buffer. Positions are counted in samples from the
 * start of the session, so trimmed silence and earlier windows still move later start positions.
 * Separate tests cover the forced split of long speech and the flush at the end.
 */
#include <gtest/gtest.h>

#include "audio_toolkit/speech_windows.hpp"

namespace {

using qh::audio_toolkit::speech_windows::SpeechWindow;
using qh::audio_toolkit::speech_windows::SpeechWindowSegmenter;

// One step of a script: `frames` frames of `size` samples, speech or not, valued `level`.
struct Step {
  int frames;
  bool speech;
  std::size_t size = 480;
  float level = 0.5f;
};

// The segmenter is handed back with its windows, so a test can also check what is still open after
// the last frame.
struct Outcome {
  std::vector<SpeechWindow> windows;
  SpeechWindowSegmenter seg;
};

Outcome run(const std::vector<Step>& script) {
  Outcome out;
  for (const auto& step : script) {
    for (int f = 0; f < step.frames; ++f) {
      // The speech flag comes straight from the script, with no detector involved. Silent frames
      // are zeros whatever the step's level.
      std::vector<float> frame(step.size, step.speech ? step.level : 0.0f);
      if (auto w = out.seg.push(frame, step.speech)) out.windows.push_back(std::move(*w));
    }
  }
  return out;
}

struct WindowCase {
  const char* name;
  std::vector<Step> script;
  std::vector<std::pair<std::uint64_t, std::size_t>> windows;  // start, length
  // For example, 40 silent, 40 speech and 14 silent frames of 480 make 45,120 samples. With 9,120
  // trimmed from the front, the window is {9'120, 36'000}.
  std::size_t open_after;
  bool has_speech_after;
};

class SegmenterTable : public testing::TestWithParam<WindowCase> {};

TEST_P(SegmenterTable, ClosesWindowsWhereTheRulesSay) {
  const auto& c = GetParam();
  auto out = run(c.script);
  ASSERT_EQ(out.windows.size(), c.windows.size());
  for (std::size_t i = 0; i < c.windows.size(); ++i) {
    EXPECT_EQ(out.windows[i].start_sample, c.windows[i].first) << i;
    EXPECT_EQ(out.windows[i].samples.size(), c.windows[i].second) << i;
  }
  EXPECT_EQ(out.seg.buffered(), c.open_after);
  EXPECT_EQ(out.seg.has_speech(), c.has_speech_after);
}

// 20,000 samples = 13,600 of speech (in frames of 400) + 6,400 of silence.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmenterTable,
    testing::Values(
        WindowCase{"OneSpeechFrameNeverMarksSpeech", {{1, true}, {40, false}}, {}, 10'560, false},
        WindowCase{"TwoSpeechFramesMarkSpeech", {{2, true}, {1, false}}, {}, 1'440, true},
        WindowCase{
            "PauseClosesAWindowOfExactlyTheMinimum", {{34, true, 400}, {16, false, 400}}, {{0, 20'000}}, 0, false},
        WindowCase{
            "ShortWindowWaitsForTheMinimumLength", {{4, true}, {14, false}, {24, false}}, {{0, 20'160}}, 0, false},
        WindowCase{"SilenceOnlyIsTrimmedAndNeverCloses", {{100, false}}, {}, 11'520, false},
        WindowCase{
            "LeadInOfTheTrimStaysBeforeSpeech", {{40, false}, {40, true}, {14, false}}, {{9'120, 36'000}}, 0, false},
        WindowCase{"ConstantSpeechSplitsAtTheLastCandidate", {{1000, true}}, {{0, 480'000}}, 0, false}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST(Segmenter, SplitCutsAtTheQuietestFrameOfTheLastTwoSeconds) {
  SpeechWindowSegmenter seg;
  std::optional<SpeechWindow> window;
  std::uint64_t fed = 0;
  // A quiet 320-sample dip at 470,080 (a candidate frame in the last 2 s of 480,000 samples).
  while (!window) {
    std::vector<float> frame(480, 0.5f);
    for (std::size_t i = 0; i < 480; ++i) {
      const auto pos = fed + i;
      // The dip is the last 320 samples of the frame that starts at 469,920, so that frame is loud
      // first and then quiet.
      if (pos >= 470'080 && pos < 470'400) frame[i] = 0.0f;
    }
    fed += 480;
    window = seg.push(frame, true);
  }
  EXPECT_EQ(fed, 480'000u);
  EXPECT_EQ(window->start_sample, 0u);
  // The cut comes just after the dip, at 470,400. The other 9,600 of the 480,000 samples stay
  // buffered as the start of the next window, still marked as speech.
  EXPECT_EQ(window->samples.size(), 470'400u);
  EXPECT_EQ(seg.buffer_start(), 470'400u);
  EXPECT_EQ(seg.buffered(), 9'600u);
  EXPECT_TRUE(seg.has_speech());
}

TEST(Segmenter, FlushTakesEverythingAndKeepsPositions) {
  SpeechWindowSegmenter seg;
  for (int i = 0; i < 40; ++i) (void)seg.push(std::vector<float>(480, 0.0f), false);  // 10,080 kept from 9,120
  (void)seg.push(std::vector<float>(480, 0.5f), true);
  (void)seg.push(std::vector<float>(480, 0.5f), true);
  (void)seg.push(std::vector<float>(100, 0.5f), true);
  auto [window, held] = seg.flush();
  EXPECT_TRUE(held);
  EXPECT_EQ(window.start_sample, 9'120u);
  // The 40 silent frames end at 19,200 and leave 10,080 samples after the trim. The three speech
  // pushes add 480 + 480 + 100 = 1,060, the last one being a short frame.
  EXPECT_EQ(window.samples.size(), 10'080u + 1'060);
  EXPECT_EQ(seg.buffered(), 0u);
  EXPECT_EQ(seg.buffer_start(), 40u * 480 + 1'060);
  EXPECT_FALSE(seg.has_speech());
  EXPECT_EQ(seg.last_speech_end(), 40u * 480 + 1'060);
  // The next window starts at the true session position.
  for (int i = 0; i < 50; ++i) (void)seg.push(std::vector<float>(480, 0.5f), true);
  auto [next, next_held] = seg.flush();
  EXPECT_TRUE(next_held);
  EXPECT_EQ(next.start_sample, 40u * 480 + 1'060);
}

}  // namespace
