/*
 * Plays the recording cues on simulated output devices and checks which ones sounded, where and in
 * what order. Files can be played directly, while the start, stop and resource sounds run on
 * threads of their own. Tests of those therefore wait until no sound thread is left before they
 * look at the device's record. The main rule under test is how start and stop cues interact: a
 * newer request replaces a start cue that is still pending, but a cue already playing is allowed
 * to finish.
 */
#include <gtest/gtest.h>

#include <future>

#include "audio_fakes.hpp"
#include "audio_feedback.hpp"
#include "audio_test_support.hpp"
#include "core/log.hpp"
#include "support/fake_page.hpp"

namespace qh::test::audio {
namespace {

using namespace std::chrono_literals;
namespace fb = qh::audio_feedback;

const std::filesystem::path kResources = std::filesystem::path(QH_BINARY_DIR) / "resources";
// The two totals differ, 7938 against 8820 frames, so a sample count is enough to tell which cue
// was played.
constexpr std::size_t kStartFrames = 3528 + 4410;  // 80 ms + 100 ms at 44.1 kHz
constexpr std::size_t kStopFrames = 3528 + 5292;   // 80 ms + 120 ms

class Feedback : public ::testing::Test {
 protected:
  void SetUp() override {
    speakers = sims.add_output("Speakers");
    headset = sims.add_output("Headset");
    sims.host().set_default_output("Speakers");
    sim_app.app().manage<qh::managers::audio::AudioSettingsStore>(settings);
  }
  // Sound threads must finish before the simulated host goes away and the next test begins.
  void TearDown() override { EXPECT_TRUE(quiet()); }
  bool quiet() {
    return wait_until([] { return fb::sound_threads_running() == 0; });
  }
  // Lists the length of each sound on the speakers in playing order, which identifies the cues.
  std::vector<std::size_t> played_sizes() {
    std::vector<std::size_t> out;
    for (const auto& s : speakers->played()) out.push_back(s.samples.size());
    return out;
  }

  SimHostScope sims;
  SimApp sim_app;
  std::shared_ptr<sim::SimDevice> speakers, headset;
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
};

TEST_F(Feedback, TheBuildMadeBothCues) {
  ASSERT_TRUE(fb::play_wav_file(kResources / "rec_start.wav", std::nullopt));
  ASSERT_TRUE(fb::play_wav_file(kResources / "rec_stop.wav", std::nullopt));
  // Read without any waiting, so this relies on play_wav_file returning after the sound has been
  // played.
  const auto played = speakers->played();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0].sample_rate, 44100u);
  EXPECT_EQ(played[0].channels, 1u);
  EXPECT_EQ(played[0].samples.size(), kStartFrames);
  EXPECT_EQ(played[1].samples.size(), kStopFrames);
}

TEST_F(Feedback, OutputDeviceChoice) {
  struct Case {
    std::optional<std::string> device;
    const char* expected_device;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "Speakers"}, {"Default", "Speakers"}, {"Headset", "Headset"}, {"Gone", "Speakers"}}) {
    log::ScopedCapture logs;
    // The device's record grows over the whole loop, so each round compares with the counts from
    // just before its own call.
    const auto before_speakers = speakers->played().size();
    const auto before_headset = headset->played().size();
    ASSERT_TRUE(fb::play_wav_file(kResources / "rec_stop.wav", c.device));
    const bool on_speakers = std::string(c.expected_device) == "Speakers";
    EXPECT_EQ(speakers->played().size(), before_speakers + (on_speakers ? 1 : 0));
    EXPECT_EQ(headset->played().size(), before_headset + (on_speakers ? 0 : 1));
    // The warning is expected for "Gone" alone. "Default" counts as the default device, not as an
    // unknown name, and an empty optional compares unequal to any text.
    EXPECT_EQ(logs.sink().contains("Device 'Gone' not found, using default device"), c.device == "Gone");
  }
  EXPECT_FALSE(fb::play_wav_file(kResources / "missing.wav", std::nullopt));
  // Without a default output there is nothing to fall back on, so playing a file that exists fails
  // too.
  sims.host().set_default_output("");
  EXPECT_FALSE(fb::play_wav_file(kResources / "rec_stop.wav", std::nullopt));
}

TEST_F(Feedback, OnlyTheLatestOfTwoQuickStartsPlays) {
  fb::schedule_start_sound(sim_app.app());
  // Comes while the first cue is still pending and takes its place, so one start cue is heard, not
  // two.
  fb::schedule_start_sound(sim_app.app());
  ASSERT_TRUE(quiet());
  EXPECT_EQ(played_sizes(), std::vector<std::size_t>{kStartFrames});
}

TEST_F(Feedback, AStopRightAfterAStartSilencesTheStartCue) {
  fb::schedule_start_sound(sim_app.app());
  // The stop cue plays, and the start cue that was waiting is dropped.
  fb::play_stop_sound(sim_app.app());
  ASSERT_TRUE(quiet());
  EXPECT_EQ(played_sizes(), std::vector<std::size_t>{kStopFrames});
}

TEST_F(Feedback, AStopDuringTheStartCueFollowsIt) {
  // entered tells the test that the start cue is playing; release lets that cue finish.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> first{true};
  speakers->set_play_hook([&, gate] {
    // The stop cue runs through this hook as well. Without the exchange it would call set_value a
    // second time, which throws.
    if (first.exchange(false)) {
      entered.set_value();
      gate.wait();
    }
  });
  fb::schedule_start_sound(sim_app.app());
  // Makes sure that playback has begun, so the stop comes too late to cancel the start cue.
  entered.get_future().wait();
  fb::play_stop_sound(sim_app.app());
  release.set_value();
  ASSERT_TRUE(quiet());
  EXPECT_EQ(played_sizes(), (std::vector<std::size_t>{kStartFrames, kStopFrames}));
  // The stop cue waited its turn: at no time were two sounds playing on the device together.
  EXPECT_EQ(speakers->max_concurrent_plays(), 1);
}

TEST_F(Feedback, NothingPlaysWithFeedbackOff) {
  // Changed before anything is scheduled, so both requests find feedback switched off.
  settings->value.audio_feedback = false;
  fb::schedule_start_sound(sim_app.app());
  fb::play_stop_sound(sim_app.app());
  ASSERT_TRUE(quiet());
  EXPECT_TRUE(speakers->played().empty());
}

TEST_F(Feedback, AMissingCueIsLoggedWithItsResourceName) {
  log::ScopedCapture logs;
  fb::play_resource_sound(sim_app.app(), "resources/no_such_cue.wav", std::nullopt);
  // The failure is logged from the sound's thread, so the log is read once that thread has ended.
  ASSERT_TRUE(quiet());
  // Matches the text up to the colon; the cause that follows is left open.
  EXPECT_TRUE(logs.sink().contains("Failed to play sound 'resources/no_such_cue.wav': "));
  EXPECT_TRUE(speakers->played().empty());
}

}  // namespace
}  // namespace qh::test::audio
