/*
 * Tests AudioRecorder on simulated microphones: regrouping and resampling into 480-sample frames,
 * level reports, pause and resume, device errors, and the spilling of kept speech to disk. A test
 * opens a device, starts the recorder, pushes blocks into the device and checks what the callbacks
 * collected. The device stream is built and its samples are processed on the recorder's own
 * thread, so results are awaited, and a failed build only shows at a later request. The order is
 * open, start, stop, close; requests on a recorder that isn't open are refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <numeric>

#include "audio_test_support.hpp"
#include "audio_toolkit/audio/recorder.hpp"
#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace qh::test::audio {
namespace {

using qh::audio_toolkit::audio::AudioRecorder;
using F = pa::SampleFormat;

// Collects what a recorder hands out.
struct Sink {
  std::mutex m;
  std::vector<std::vector<float>> frames;
  std::vector<std::vector<float>> levels;
  // Locked because the callbacks append on the recorder's thread while the test polls.
  std::size_t frame_count() {
    std::lock_guard l(m);
    return frames.size();
  }
  std::size_t level_count() {
    std::lock_guard l(m);
    return levels.size();
  }
};

// The callbacks keep a reference to the sink, which must outlive the recorder. In the fixture the
// sink is a member and the recorders are locals of the test, so they go first.
AudioRecorder make_recorder(Sink& sink) {
  return AudioRecorder()
      .with_sample_callback([&sink](std::vector<float> f) {
        std::lock_guard l(sink.m);
        sink.frames.push_back(std::move(f));
      })
      .with_level_callback([&sink](std::vector<float> lv) {
        std::lock_guard l(sink.m);
        sink.levels.push_back(std::move(lv));
      });
}

class Recorder : public ::testing::Test {
 protected:
  SimHostScope sims;
  Sink sink;
};

TEST_F(Recorder, AMono16kDeviceIsRegroupedWithoutResampling) {
  auto mic = sims.add_input("Mic");
  sims.host().set_default_input("Mic");
  auto recorder = make_recorder(sink);
  ASSERT_TRUE(recorder.open());
  ASSERT_TRUE(recorder.open());  // already open: nothing changes
  ASSERT_TRUE(recorder.start(false));
  // Read after start() has answered, because the stream is built on the thread and may not exist
  // yet when open() returns.
  EXPECT_EQ(mic->streams_built(), 1);
  std::vector<float> input(1000);
  // A ramp makes every sample different, so a lost, repeated or misplaced one shows in the
  // comparison.
  std::iota(input.begin(), input.end(), 0.0f);
  for (auto& v : input) v /= 1000.0f;
  // The result counts the streams that took the block; a paused stream gives 0. Of the 1000
  // samples, 960 make two frames and 40 wait for the stop.
  ASSERT_EQ(mic->deliver_f32(input), 1);
  ASSERT_TRUE(wait_until([&] { return sink.frame_count() == 2; }));
  {
    std::lock_guard l(sink.m);
    EXPECT_EQ(sink.frames[0], std::vector<float>(input.begin(), input.begin() + 480));
    EXPECT_EQ(sink.frames[1], std::vector<float>(input.begin() + 480, input.begin() + 960));
  }
  log::ScopedCapture logs;
  auto kept = recorder.stop();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());  // nothing is kept without keep_speech
  EXPECT_TRUE(logs.sink().contains("Combined 0 chunks + final buffer = 0 total samples (0.0MB)"));
  EXPECT_EQ(sink.frame_count(), 3u);  // the stop flushed the last 40 samples as a padded frame
  recorder.close();
  EXPECT_EQ(mic->live_streams(), 0);
}

TEST_F(Recorder, StereoI16At48kIsResampledTo16kFrames) {
  auto mic = sims.add_input("Mic", {{2, 48000, 48000, F::I16}});
  auto recorder = make_recorder(sink);
  ASSERT_TRUE(recorder.open(mic));
  ASSERT_TRUE(recorder.start(false));
  // The stream runs in the device's own format, so conversion to float, mixing to mono and
  // resampling are the recorder's work.
  ASSERT_EQ(mic->last_stream_config()->format, F::I16);
  std::vector<float> stereo(480 * 2, 0.25f);
  // 100 blocks become 16,000 samples at 16 kHz, 33 whole frames, and the check for 30 leaves room
  // for resampler delay. Levels are measured before resampling: two blocks bring 960 mono samples,
  // fill one window of 512 and lose 448, which gives 50 reports.
  for (int i = 0; i < 100; ++i) mic->deliver_f32(stereo);  // one second in 10 ms blocks
  ASSERT_TRUE(wait_until([&] { return sink.frame_count() >= 30; }));
  // A window completes every second block; what a block brings beyond it is dropped.
  ASSERT_TRUE(wait_until([&] { return sink.level_count() == 50; }));
  std::lock_guard l(sink.m);
  for (const auto& f : sink.frames) EXPECT_EQ(f.size(), 480u);
}

TEST_F(Recorder, RequestsOnAClosedRecorderAndOpenFailures) {
  AudioRecorder closed;
  closed.close();  // never opened: returns at once
  EXPECT_EQ(closed.start(false).error(), "Microphone is not open");
  EXPECT_EQ(closed.stop().error(), "Microphone is not open");
  EXPECT_EQ(closed.pause().error(), "Microphone is not open");
  EXPECT_EQ(closed.resume().error(), "Microphone is not open");
  // No default input has been set, so there is nothing to open. The same recorder is tried again
  // below, as a failed open leaves it closed.
  EXPECT_EQ(closed.open().error(), "No input device found");
  auto odd = sims.add_input("Odd", {{1, 16000, 16000, F::F64}});
  EXPECT_EQ(closed.open(odd).error(), "Input device has no supported implemented sample format");
  auto broken = sims.add_input("Broken");
  broken->set_configs_error("device busy");
  EXPECT_EQ(closed.open(broken).error(), "device busy");
}

TEST_F(Recorder, AFailedStreamBuildEndsTheThread) {
  auto mic = sims.add_input("Mic");
  mic->set_build_error("no such device");
  AudioRecorder recorder;
  ASSERT_TRUE(recorder.open(mic));  // the stream is built on the thread
  auto started = recorder.start(false);
  ASSERT_FALSE(started);
  // Which error appears depends on timing: the thread may be gone before the request is sent, or
  // end before it replies.
  EXPECT_TRUE(started.error() == qh::audio_toolkit::audio::kSendFailed ||
              started.error() == qh::audio_toolkit::audio::kReplyDisconnected)
      << started.error();
}

TEST_F(Recorder, PlayFailureIsTheStartError) {
  auto mic = sims.add_input("Mic");
  mic->set_play_error("device is busy");
  AudioRecorder recorder;
  ASSERT_TRUE(recorder.open(mic));
  // Opening succeeded because the device is only set playing at the start, whose reply carries the
  // device's error.
  EXPECT_EQ(recorder.start(false).error(), "device is busy");
}

TEST_F(Recorder, PauseSendsSilentLevelsAndResumeContinues) {
  auto mic = sims.add_input("Mic");
  auto recorder = make_recorder(sink);
  ASSERT_TRUE(recorder.open(mic));
  ASSERT_TRUE(recorder.pause());  // even when nothing was recording
  // No wait is needed: pause() answers after the zero levels were handed out.
  ASSERT_EQ(sink.level_count(), 1u);
  {
    std::lock_guard l(sink.m);
    EXPECT_EQ(sink.levels[0], std::vector<float>(16, 0.0f));
  }
  ASSERT_TRUE(recorder.start(false));
  mic->deliver_f32(std::vector<float>(480, 0.1f));
  ASSERT_TRUE(wait_until([&] { return sink.frame_count() == 1; }));
  ASSERT_TRUE(recorder.pause());
  EXPECT_EQ(mic->deliver_f32(std::vector<float>(480, 0.1f)), 0);  // the device stream is paused
  ASSERT_TRUE(recorder.resume());
  mic->deliver_f32(std::vector<float>(480, 0.1f));
  // The count reaches exactly two, so the block pushed during the pause isn't delivered late.
  ASSERT_TRUE(wait_until([&] { return sink.frame_count() == 2; }));
}

TEST_F(Recorder, ADisconnectStopsDeliveryAndRefusesResumeUntilReopened) {
  auto mic = sims.add_input("Mic");
  auto recorder = make_recorder(sink);
  ASSERT_TRUE(recorder.open(mic));
  ASSERT_TRUE(recorder.start(false));
  log::ScopedCapture logs;
  mic->raise_stream_error("device unplugged");
  EXPECT_EQ(recorder.last_error(), kDisconnected);
  EXPECT_TRUE(logs.sink().contains("Stream error: device unplugged"));
  // Samples that still arrive after the stream error are dropped. The pause that follows succeeds
  // all the same, so a visit can be wound up after a disconnect.
  mic->deliver_f32(std::vector<float>(960, 0.1f));
  ASSERT_TRUE(recorder.pause());
  EXPECT_EQ(sink.frame_count(), 0u);
  EXPECT_EQ(recorder.resume().error(),
            "The microphone disconnected. Finish this visit to save the captured audio, then check your microphone.");
  recorder.close();
  ASSERT_TRUE(recorder.open(mic));
  // Opening again clears the error, and with it the reason to refuse a resume.
  EXPECT_FALSE(recorder.last_error());
  EXPECT_TRUE(recorder.resume());
}

TEST_F(Recorder, KeptSpeechSpillsPrivateChunksAndComesBackWhole) {
  TempDir root;
  auto mic = sims.add_input("Mic");
  // Written on the recorder's thread and read by the test to pace its deliveries, hence atomic.
  std::atomic<std::size_t> processed{0};
  AudioRecorder recorder =
      AudioRecorder().with_chunk_root(root.path()).with_sample_callback([&](std::vector<float> frame) {
        processed += frame.size();
      });
  ASSERT_TRUE(recorder.open(mic));
  ASSERT_TRUE(recorder.start(true));  // no detector: every frame is kept
  // 60 s at 16 kHz plus one block, 964,800 samples in 201 blocks. They also make 2010 whole
  // frames, so the stop adds no padding and the sizes can be compared exactly.
  const std::size_t total = 960'000 + 4800;
  std::vector<float> block(4800);
  for (std::size_t sent = 0; sent < total; sent += block.size()) {
    // Each block holds its own number divided by 1000, so the first and last samples show whether
    // the order survived the trip through the files.
    std::fill(block.begin(), block.end(), static_cast<float>(sent / block.size()) / 1000.0f);
    // A sound server hands over no more than its buffer holds before the stream thread takes it.
    ASSERT_TRUE(wait_until([&] { return processed + block.size() >= sent; }));
    mic->deliver_f32(block);
  }
  namespace fs = std::filesystem;
  fs::path chunk;
  ASSERT_TRUE(wait_until(
      [&] {
        // Chunks lie in a directory of their own below the root. The file appears some time after
        // the delivery, hence the polling with a longer limit.
        for (const auto& dir : fs::directory_iterator(root.path())) {
          for (const auto& f : fs::directory_iterator(dir.path())) chunk = f.path();
        }
        return !chunk.empty();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(chunk.filename(), "chunk_0000.raw");
  struct stat st {};
  ASSERT_EQ(::stat(chunk.c_str(), &st), 0);
  // Kept speech is private: only the owner may read the file, and only the owner may enter its
  // directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(chunk.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto kept = recorder.stop();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), total);
  EXPECT_EQ((*kept)[0], 0.0f);
  // The last block has number 200. The value is computed by the same float expression as above, so
  // an exact comparison holds.
  EXPECT_EQ(kept->back(), static_cast<float>(total / 4800 - 1) / 1000.0f);
  EXPECT_TRUE(fs::is_empty(root.path()));  // the stop removed files and directory
}

}  // namespace
}  // namespace qh::test::audio
