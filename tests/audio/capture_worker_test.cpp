/*
 * Runs SystemAudioRecorder against a simulated loopback host whose script decides which packets,
 * errors and hooks the capture worker meets. A test usually queues steps, starts the recorder,
 * waits until the script is drained, then stops and checks what was collected or forwarded. The
 * script is shared between the test and the worker threads, so its fields are touched under its
 * mutex. The hang tests block the worker on a future and shorten the recorder's wait limits. After
 * a test, the fixture waits until as many worker threads have left as have entered.
 */
#include <gtest/gtest.h>

#include <future>

#include "audio_test_support.hpp"
#include "audio_toolkit/audio/system_audio/capture_worker.hpp"
#include "core/log.hpp"

namespace qh::test::audio {
namespace {

using namespace qh::audio_toolkit::audio::system_audio;
using namespace std::chrono_literals;

// Shared time base: the script's clock is set to it, and a packet at device position 0 carries
// exactly this timestamp.
constexpr std::uint64_t kClock = 50'000'000;

// Builds the whole sentence the recorder wraps around a cause, so the tests compare complete error
// texts.
std::string stopped_text(const std::string& cause) {
  return "Call audio stopped: " + cause + ". Finish this visit to preserve the captured transcript.";
}

class CallAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = script();
    std::lock_guard l(s.mutex);
    s.clock = kClock;
    // With one channel at 16 kHz, a packet of 1600 frames counts as 1600 samples, or 100 ms, which
    // is what the size checks below rely on.
    s.mix_format = sim::extensible_mix_format(16000, 1, false);
  }
  void TearDown() override {
    // Worker threads left behind must be gone before the simulated host is.
    EXPECT_TRUE(wait_until([&] {
      // Locked afresh for each poll and not across the wait, so a worker can use the script
      // between two checks.
      std::lock_guard l(script().mutex);
      return script().threads_entered == script().threads_left;
    }));
  }
  // Returns the script without locking it; callers hold its mutex while they read or change a
  // field.
  sim::SimLoopbackScript& script() { return sims.host().loopback(); }
  // Silent packets of `frames` each, contiguous from device position `from`.
  void add_silent_packets(int count, std::uint32_t frames, std::uint64_t from = 0) {
    // The whole batch is queued under one lock, so drained() cannot see an empty script halfway
    // through it.
    std::lock_guard l(script().mutex);
    for (int i = 0; i < count; ++i) {
      // The cast widens the product to 64 bits. With frames = 1600 and from = 0, packet 2 gets
      // position 3200 and the timestamp kClock + 3200 * 625 = kClock + 2,000,000, which is 200 ms
      // later in units of 100 ns.
      const std::uint64_t pos = from + static_cast<std::uint64_t>(i) * frames;
      script().steps.push_back(
          {sim::SimLoopbackScript::Packet{frames, pa::kPacketSilent, pos, kClock + pos * 625, {}}, {}, {}});
    }
  }
  void add_step(sim::SimLoopbackScript::Step step) {
    std::lock_guard l(script().mutex);
    script().steps.push_back(std::move(step));
  }
  // True once the script has no steps left. That alone doesn't show that the samples have arrived,
  // so the tests call stop() or pause() before they judge the result.
  bool drained() {
    std::lock_guard l(script().mutex);
    return script().steps.empty();
  }

  // Belongs to the fixture, so a recorder local to a test body is destroyed before the simulated
  // host.
  SimHostScope sims;
  // Short enough to keep the hang tests quick, long enough for a busy machine's healthy worker.
  WorkerWaitLimits quick{std::chrono::milliseconds(5000), std::chrono::milliseconds(1000),
                         std::chrono::milliseconds(1000), std::chrono::milliseconds(5000)};
};

TEST_F(CallAudio, StartTwiceBeginsOnceAndStopWithoutStartIsEmpty) {
  log::ScopedCapture logs;
  SystemAudioRecorder recorder;
  // Stopping a recorder that was never started counts as success: it returns an empty list and
  // leaves a log line, not an error.
  auto none = recorder.stop();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(logs.sink().contains("System audio recording not started"));
  EXPECT_EQ(recorder.start(std::chrono::steady_clock::now()).error(), "Windows recorder not initialized");
  EXPECT_EQ(recorder.resume(std::chrono::steady_clock::now()).error(), "Call audio is unavailable");
  // Before initialize, start and resume fail with different texts, while pause succeeds.
  EXPECT_TRUE(recorder.pause());

  ASSERT_TRUE(recorder.initialize());
  ASSERT_TRUE(recorder.start(std::chrono::steady_clock::now()));
  // The second start also reports success; the log line below is what shows that it was recognised
  // as a repeat.
  ASSERT_TRUE(recorder.start(std::chrono::steady_clock::now()));
  EXPECT_TRUE(logs.sink().contains("System audio recording already started"));
  ASSERT_TRUE(recorder.stop());
}

TEST_F(CallAudio, CollectsUpToTheCapWithoutACallback) {
  SystemAudioRecorder recorder;
  ASSERT_TRUE(recorder.initialize());
  // 301 packets of two seconds make 602 seconds of audio, queued before the start so the worker
  // finds them waiting.
  add_silent_packets(301, 32000);  // 9,632,000 samples at 16 kHz
  ASSERT_TRUE(recorder.start(std::chrono::steady_clock::now()));
  ASSERT_TRUE(wait_until([&] { return drained(); }, 30s));
  auto all = recorder.stop();
  ASSERT_TRUE(all) << all.error();
  // Reaching the cap is not an error: stop() still succeeds, and the list holds exactly the cap
  // with the surplus left out.
  EXPECT_EQ(all->size(), kMaxCollectedSamples);

  // A fresh start empties the list; a resume keeps it.
  ASSERT_TRUE(recorder.start(std::chrono::steady_clock::now()));
  add_silent_packets(1, 1600);
  ASSERT_TRUE(wait_until([&] { return drained(); }));
  // Pausing after the drain puts the first packet in the span before the pause and the next one in
  // the span after the resume.
  ASSERT_TRUE(recorder.pause());
  ASSERT_TRUE(recorder.resume(std::chrono::steady_clock::now()));
  add_silent_packets(1, 1600);
  ASSERT_TRUE(wait_until([&] { return drained(); }));
  auto kept = recorder.stop();
  ASSERT_TRUE(kept);
  // Both spans' packets, plus the silence that fills each span up to its stop (the time between
  // the start instant and the worker's begin).
  EXPECT_GE(kept->size(), 3200u);
  // The margin allows for less than one second of filling silence. Had the second start kept the
  // old list, it would still hold the kMaxCollectedSamples from the first recording.
  EXPECT_LT(kept->size(), 3200u + 16000u);
}

TEST_F(CallAudio, SampleCallbackTakesEverything) {
  log::ScopedCapture logs;
  // Guards got and levels, which the callbacks change while the recorder runs and the test reads
  // at the end.
  std::mutex m;
  std::size_t got = 0;
  std::vector<std::vector<float>> levels;
  auto recorder = SystemAudioRecorder()
                      .set_sample_callback([&](std::vector<float> s) {
                        std::lock_guard l(m);
                        got += s.size();
                      })
                      .set_level_callback([&](std::vector<float> l) {
                        std::lock_guard lock(m);
                        levels.push_back(std::move(l));
                      });
  ASSERT_TRUE(recorder.initialize());
  add_silent_packets(4, 1600);
  ASSERT_TRUE(recorder.start(std::chrono::steady_clock::now()));
  ASSERT_TRUE(wait_until([&] { return drained(); }));
  auto rest = recorder.stop();
  ASSERT_TRUE(rest);
  // With a sample callback set, nothing is collected for stop() to return, as the "collected 0
  // samples" log line confirms.
  EXPECT_TRUE(rest->empty());
  EXPECT_TRUE(logs.sink().contains("Windows system audio recording stopped, collected 0 samples"));
  std::lock_guard l(m);
  // A lower bound, because the silence that fills the span up to its stop may come on top of the 4
  // * 1600 packet samples.
  EXPECT_GE(got, 6400u);
  ASSERT_FALSE(levels.empty());  // 6400 samples fill 12 meter windows
  EXPECT_EQ(levels[0].size(), 16u);
}

TEST_F(CallAudio, CaptureFailureEndsTheWorkerUntilTheNextStart) {
  SystemAudioRecorder recorder;
  ASSERT_TRUE(recorder.initialize());
  ASSERT_TRUE(recorder.start(std::chrono::steady_clock::now()));
  // A step with an error and no packet. It is added after start() has succeeded, so the failure
  // strikes a running capture and shows up through last_error() some time later.
  add_step({std::nullopt, {}, pa::LoopbackError{pa::kDeviceInvalidated, "The audio device was removed"}});
  const std::string text = stopped_text("The audio device was removed");
  ASSERT_TRUE(wait_until([&] { return recorder.last_error().has_value(); }));
  EXPECT_EQ(recorder.last_error(), text);
  // The stored failure is what resume, pause and stop all report from here on, word for word.
  EXPECT_EQ(recorder.resume(std::chrono::steady_clock::now()).error(), text);
  EXPECT_EQ(recorder.pause().error(), text);
  auto stopped = recorder.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), text);

  // A new start clears the stored failure and needs no second initialize().
  ASSERT_TRUE(recorder.start(std::chrono::steady_clock::now()));
  EXPECT_FALSE(recorder.last_error());
  ASSERT_TRUE(recorder.stop());
}

TEST_F(CallAudio, InvalidatedDeviceIsRebuiltAtMostTwice) {
  const pa::LoopbackError invalidated{pa::kDeviceInvalidated, "The audio device was removed"};
  {
    SystemAudioRecorder recorder;
    ASSERT_TRUE(recorder.initialize());
    {
      std::lock_guard l(script().mutex);
      // One failure is scripted, so the first client is lost and its replacement works: two
      // activations, and start() succeeds.
      script().reset_results = {invalidated};
    }
    ASSERT_TRUE(recorder.start(std::chrono::steady_clock::now()));
    std::lock_guard l(script().mutex);
    EXPECT_EQ(script().clients_activated, 2);
  }
  {
    SystemAudioRecorder recorder;
    ASSERT_TRUE(recorder.initialize());
    {
      std::lock_guard l(script().mutex);
      // Removes the first recorder's activations from the count, so the check below sees this
      // start alone.
      script().clients_activated = 0;
      // Three failures are scripted, yet start() gives up after the second client and returns the
      // error with the failed step's name in front.
      script().start_results = {invalidated, invalidated, invalidated};
    }
    auto started = recorder.start(std::chrono::steady_clock::now());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Start WASAPI capture: The audio device was removed");
    std::lock_guard l(script().mutex);
    EXPECT_EQ(script().clients_activated, 2);
  }
}

TEST_F(CallAudio, AHungWorkerIsAbandonedInsteadOfBlockingForEver) {
  std::promise<void> release;
  // A shared future can be copied into the hook, so the worker's gate doesn't depend on a
  // reference to this local variable.
  std::shared_future<void> gate = release.get_future().share();
  auto recorder = SystemAudioRecorder().with_wait_limits(quick);
  ASSERT_TRUE(recorder.initialize());
  {
    std::lock_guard l(script().mutex);
    // Holds the worker inside its begin, so start() runs into the one-second limit from quick.
    script().start_hook = [gate] { gate.wait(); };
  }
  auto started = recorder.start(std::chrono::steady_clock::now());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), stopped_text(kWorkerUnresponsive));
  EXPECT_EQ(recorder.last_error(), stopped_text(kWorkerUnresponsive));

  {
    std::lock_guard l(script().mutex);
    // Removed while the old worker still waits, so the next worker won't meet the hook.
    script().start_hook = nullptr;
  }
  // Lets the abandoned thread run to its end, which TearDown waits for.
  release.set_value();
  ASSERT_TRUE(recorder.start(std::chrono::steady_clock::now()));  // a new worker
  EXPECT_FALSE(recorder.last_error());
  ASSERT_TRUE(recorder.stop());
}

// An abandoned worker that wakes up later finishes its begin and, finding its commands closed,
// halts: none of that may reach the outputs (no padded audio, the stored failure stays).
TEST_F(CallAudio, AnAbandonedWorkerThatWakesUpIsCutOff) {
  // The same gate as in the previous test, but here the interest is in what the old worker does
  // after it is let go.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Atomic because the callback adds to it while the recorder runs, outside the test's own flow.
  std::atomic<std::size_t> forwarded{0};
  auto recorder = SystemAudioRecorder().with_wait_limits(quick).set_sample_callback(
      [&](std::vector<float> s) { forwarded += s.size(); });
  ASSERT_TRUE(recorder.initialize());
  {
    std::lock_guard l(script().mutex);
    script().start_hook = [gate] { gate.wait(); };
  }
  // Begun five seconds ago: a halting worker pads the capture with five seconds of silence.
  auto started = recorder.start(std::chrono::steady_clock::now() - 5s);
  ASSERT_FALSE(started);
  {
    std::lock_guard l(script().mutex);
    script().start_hook = nullptr;
  }
  release.set_value();
  // Waiting for the worker to leave gives the zero below its meaning; read earlier, it could just
  // be too soon. Five seconds of padding at 16 kHz would have added 80,000 samples.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(script().mutex);
    return script().threads_entered == script().threads_left;
  }));
  EXPECT_EQ(forwarded.load(), 0u);
  EXPECT_EQ(recorder.last_error(), stopped_text(kWorkerUnresponsive));
}

TEST_F(CallAudio, AWorkerThatNeverFinishesInitialisingIsAbandoned) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    std::lock_guard l(script().mutex);
    // Blocks the worker as it enters, before initialize() can get its answer.
    script().enter_hook = [gate] { gate.wait(); };
  }
  // The first limit drops from five seconds to one, since this test has to sit it out; the other
  // three come from quick.
  auto recorder = SystemAudioRecorder().with_wait_limits(
      WorkerWaitLimits{std::chrono::milliseconds(1000), quick.begin, quick.halt, quick.exit});
  auto initialized = recorder.initialize();
  ASSERT_FALSE(initialized);
  EXPECT_EQ(initialized.error(), stopped_text(kWorkerUnresponsive));
  // An abandoned worker leaves the recorder uninitialised, so the same object can try again once
  // the hook is gone.
  EXPECT_FALSE(recorder.initialized());
  {
    std::lock_guard l(script().mutex);
    script().enter_hook = nullptr;
  }
  release.set_value();
  EXPECT_TRUE(recorder.initialize());
}

TEST_F(CallAudio, InitialisationFailuresReachInitialize) {
  {
    std::lock_guard l(script().mutex);
    script().enter_error = pa::LoopbackError{0x80010106, "Cannot change thread mode after it is set."};
  }
  SystemAudioRecorder recorder;
  auto r = recorder.initialize();
  ASSERT_FALSE(r);
  // A failure on entering the thread is passed on unchanged, whereas the endpoint failure below
  // gets the name of its step as a prefix.
  EXPECT_EQ(r.error(), "Cannot change thread mode after it is set.");
  {
    std::lock_guard l(script().mutex);
    // The entry error has to go first, or the worker would fail there again and not reach the
    // endpoint lookup.
    script().enter_error.reset();
    script().endpoint_error = pa::LoopbackError{0x80070490, "Element not found."};
  }
  r = recorder.initialize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Get default render endpoint: Element not found.");
}

}  // namespace
}  // namespace qh::test::audio
