/*
 * Drives an AudioRecordingManager against simulated devices, with fakes for the chunked session,
 * the cloud sink and the settings registered in the app. Tests generally start a recording under a
 * binding and a token, push samples into the simulated microphone or script loopback packets, and
 * read the outcome from the fakes, the emitted events or the device's stream counts. Audio is
 * handled on other threads, so tests wait with wait_until before comparing and lock a fake's mutex
 * around its shared fields. The teardown destroys the manager first and then waits for the
 * loopback threads to leave.
 */
#include <gtest/gtest.h>

#include <future>

#include "audio_fakes.hpp"
#include "audio_test_support.hpp"
#include "core/log.hpp"
#include "managers/audio.hpp"
#include "support/fake_page.hpp"

namespace qh::test::audio {
namespace {

using namespace std::chrono_literals;
using qh::managers::audio::AudioRecordingManager;
using qh::managers::audio::AudioSettingsStore;
using qh::managers::audio::ChunkedAudioSink;
using qh::managers::audio::CloudAudioSink;

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    mic = sims.add_input("Mic");
    sims.host().set_default_input("Mic");
    app().manage<ChunkedAudioSink>(chunked);
    app().manage<CloudAudioSink>(cloud);
    app().manage<AudioSettingsStore>(settings);
    {
      // The loopback state is shared with worker threads, so its mutex is held for the change and
      // let go before any test starts one.
      std::lock_guard l(sims.host().loopback().mutex);
      // A set clock stands still. Tests therefore see only the packets they script; the silence
      // that aligns the call track flows once a test resets this to the running clock.
      sims.host().loopback().clock = 50'000'000;
      sims.host().loopback().mix_format = sim::extensible_mix_format(16000, 1, false);
    }
  }
  void TearDown() override {
    // The manager has to go before the wait, since a live recording would keep its loopback thread
    // inside. Equal counts mean that no thread still uses the simulated host when the fixture's
    // members are destroyed.
    manager.reset();
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard l(sims.host().loopback().mutex);
      return sims.host().loopback().threads_entered == sims.host().loopback().threads_left;
    }));
  }
  const AppHandle& app() { return sim_app.app(); }
  // The new manager is built before the previous one is destroyed, and the returned reference is
  // good only until the next make() or manager.reset().
  AudioRecordingManager& make(AudioRecordingManager::Options options = {}) {
    manager = std::make_unique<AudioRecordingManager>(app(), std::move(options));
    return *manager;
  }
  // Without this setting, a start that asks for call audio fails as a whole. The tests call it
  // before make().
  void enable_call_audio() {
    std::lock_guard l(settings->m);
    settings->value.system_audio_enabled = true;
  }
  std::vector<platform::sim::EmittedEvent> events(const char* name) { return sim_app.shell().events_named(name); }

  // Declared first and therefore destroyed last, after the app, the fakes and the manager that
  // work with the simulated devices.
  SimHostScope sims;
  SimApp sim_app;
  std::shared_ptr<sim::SimDevice> mic;
  std::shared_ptr<FakeChunked> chunked = std::make_shared<FakeChunked>();
  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  // GoogleTest builds a new fixture for each test, so each test gets its own token. A second
  // Uuid::new_v4() serves as the wrong token.
  OperationToken token = Uuid::new_v4();
  std::unique_ptr<AudioRecordingManager> manager;
};

TEST_F(Manager, FramesGoToTheChunkedTranscriptionOrToTheCloud) {
  auto& m = make();
  ASSERT_TRUE(m.start_recording("transcribe", false, token));
  EXPECT_TRUE(m.is_recording());
  EXPECT_EQ(m.active_binding_id(), "transcribe");
  EXPECT_EQ(m.microphone_name(), "Mic");
  mic->deliver_f32(std::vector<float>(960, 0.2f));
  // The frames arrive on another thread. Waiting for all 960 samples first makes the token check
  // below cover every delivery.
  ASSERT_TRUE(wait_until([&] { return chunked->mic() == 960; }));
  {
    std::lock_guard l(chunked->m);
    for (const auto& t : chunked->tokens) EXPECT_EQ(t, token);
  }
  ASSERT_TRUE(sim_app.shell().wait_for_event("mic-level", 5s));
  auto level = events("mic-level").front().payload;
  EXPECT_EQ(level["operationId"], token.to_string());
  EXPECT_EQ(level["source"], "microphone");
  EXPECT_EQ(level["levels"].size(), 16u);

  // The route is chosen while recording, not at the start: from here on samples go to the cloud
  // sink alone, so the chunked count has to stay at 960.
  cloud->capturing = true;
  mic->deliver_f32(std::vector<float>(480, 0.2f));
  ASSERT_TRUE(wait_until([&] { return cloud->taken == 480; }));
  EXPECT_EQ(chunked->mic(), 960u);

  EXPECT_FALSE(m.start_recording("transcribe", false, Uuid::new_v4()));  // one recording at a time
  EXPECT_EQ(m.active_binding_id(), "transcribe");
}

TEST_F(Manager, StopNeedsTheSameBindingAndToken) {
  auto& m = make();
  ASSERT_TRUE(m.start_recording("transcribe", false, token));
  // Binding and token are both checked. Each call has one of them wrong, and neither may disturb
  // the running recording.
  EXPECT_FALSE(m.stop_recording("workspace", token).stopped);
  EXPECT_FALSE(m.stop_recording("transcribe", Uuid::new_v4()).stopped);
  EXPECT_TRUE(m.is_recording());
  auto done = m.stop_recording("transcribe", token);
  EXPECT_TRUE(done.stopped);
  EXPECT_FALSE(done.error);
  EXPECT_FALSE(m.is_recording());
  // Stopping also closes the device stream, because this recording opened it on demand.
  EXPECT_EQ(mic->live_streams(), 0);
  // Late frames carry no token any more and are dropped.
  mic->deliver_f32(std::vector<float>(480, 0.2f));
  EXPECT_EQ(chunked->mic(), 0u);
}

TEST_F(Manager, StopAfterADisconnectReportsIt) {
  auto& m = make();
  ASSERT_TRUE(m.start_recording("transcribe", false, token));
  mic->raise_stream_error("unplugged");
  // The error can be read while the recording is still formally active; a disconnect doesn't end
  // it.
  EXPECT_EQ(m.capture_error(), kDisconnected);
  auto done = m.stop_recording("transcribe", token);
  // A disconnect doesn't make the stop fail: it reports stopped together with the error, so the
  // caller can tell a damaged recording from a refused stop.
  EXPECT_TRUE(done.stopped);
  EXPECT_EQ(done.error, kDisconnected);
}

TEST_F(Manager, CallAudioWithoutARecorderFailsTheWholeStart) {
  auto& m = make();
  // enable_call_audio() wasn't called, so there is no call-audio recorder. The start is all or
  // nothing and doesn't fall back to the microphone alone.
  EXPECT_FALSE(m.start_recording("transcribe", true, token));
  EXPECT_FALSE(m.is_recording());
  EXPECT_FALSE(m.active_binding_id());
  EXPECT_EQ(mic->live_streams(), 0);  // the microphone stream was closed again
  // The failed start left no binding or token behind, so the same token can be used again at once.
  EXPECT_TRUE(m.start_recording("transcribe", false, token));
}

TEST_F(Manager, PauseAndResumeKeepTheClockAndTheChunkedSession) {
  FakeClock clock;
  AudioRecordingManager::Options options;
  options.clock = &clock;
  auto& m = make(options);
  // With nothing recording, this message comes before any token check; a wrong token is only
  // reported once a visit is active.
  EXPECT_EQ(m.set_capture_paused(true, token).error(), "No visit is recording.");
  ASSERT_TRUE(m.start_recording("transcribe", false, token));
  EXPECT_EQ(m.set_capture_paused(true, Uuid::new_v4()).error(), "The active visit has changed.");
  clock.advance(10s);
  ASSERT_TRUE(m.set_capture_paused(true, token));
  ASSERT_TRUE(m.set_capture_paused(true, token));  // no effect
  EXPECT_TRUE(m.is_paused());
  clock.advance(5s);
  EXPECT_EQ(m.recording_elapsed(), std::chrono::nanoseconds(10s));
  ASSERT_TRUE(m.set_capture_paused(false, token));
  clock.advance(10s);
  EXPECT_TRUE(m.stop_recording("transcribe", token).stopped);
  clock.advance(3s);
  // Only the unpaused stretches count: 10 s before the pause and 10 s after the resume make 20 s.
  // The 5 s of pause and the 3 s after the stop are left out.
  EXPECT_EQ(m.recording_elapsed(), std::chrono::nanoseconds(20s));
  std::lock_guard l(chunked->m);
  // The repeated pause above succeeded without reaching the chunked session, so there is one call
  // of each kind.
  EXPECT_EQ(chunked->pauses, 1);
  EXPECT_EQ(chunked->resumes, 1);
}

TEST_F(Manager, AResumeRefusedByTheChunkedSessionChangesNothing) {
  auto& m = make();
  ASSERT_TRUE(m.start_recording("transcribe", false, token));
  ASSERT_TRUE(m.set_capture_paused(true, token));
  chunked->resume_refusal = "Transcription is still catching up. Wait for processing to finish, then resume.";
  // The session's own text is handed to the caller unchanged.
  EXPECT_EQ(m.set_capture_paused(false, token).error(), *chunked->resume_refusal);
  EXPECT_TRUE(m.is_paused());
  // The session is asked before the device is started, so a refusal leaves the microphone stream
  // silent and nothing has to be undone.
  EXPECT_EQ(mic->playing_streams(), 0);
}

TEST_F(Manager, AFailedResumeLeavesTheVisitPaused) {
  auto& m = make();
  ASSERT_TRUE(m.start_recording("transcribe", false, token));
  ASSERT_TRUE(m.set_capture_paused(true, token));
  mic->set_play_error("device is busy");
  // Here the chunked session agrees to resume and the device then refuses to play. The message
  // joins a fixed text with the device's error.
  EXPECT_EQ(m.set_capture_paused(false, token).error(),
            "Couldn\u2019t resume capture. Your visit is still paused. device is busy");
  EXPECT_TRUE(m.is_paused());
  std::lock_guard l(chunked->m);
  // One resume was accepted before the device failed. Pausing the session again brings its pauses
  // to two, so session and device agree that the visit is paused.
  EXPECT_EQ(chunked->resumes, 1);
  EXPECT_EQ(chunked->pauses, 2);  // paused again after the failed resume
}

TEST_F(Manager, DiscardAndOnDemandModeOnlyCloseWhatTheyShould) {
  auto& m = make();
  ASSERT_TRUE(m.open_microphone_stream());
  m.discard_recording();  // nothing recording: the stream stays open
  EXPECT_TRUE(m.is_stream_open());
  EXPECT_TRUE(wait_until([&] { return mic->live_streams() == 1; }));  // built on the stream thread
  ASSERT_TRUE(m.start_recording("transcribe", false, token));
  // Switching to on-demand mode closes an idle stream only. While a recording uses the stream, the
  // call succeeds and leaves it open.
  ASSERT_TRUE(m.apply_on_demand_mode());
  EXPECT_EQ(mic->live_streams(), 1);
  m.discard_recording();
  EXPECT_FALSE(m.is_recording());
  EXPECT_EQ(mic->live_streams(), 0);
  ASSERT_TRUE(m.open_microphone_stream());
  // The same call with nothing recording closes the stream that was opened by hand.
  ASSERT_TRUE(m.apply_on_demand_mode());
  EXPECT_FALSE(m.is_stream_open());
  EXPECT_EQ(mic->live_streams(), 0);
}

TEST_F(Manager, CallAudioGoesToTheMixerWithItsOwnLevels) {
  enable_call_audio();
  auto& m = make();
  ASSERT_TRUE(m.start_recording("transcribe", true, token));
  EXPECT_TRUE(m.has_call_audio_recorder());
  EXPECT_FALSE(m.is_call_audio_live());  // nothing arrived from the system output yet
  {
    std::lock_guard l(sims.host().loopback().mutex);
    // Two silent packets of 1600 frames, 100 ms each at 16 kHz. Time stamps count 100 ns units,
    // 625 per frame, so position 0 is stamped 50,000,000 and position 1600 is stamped 51,000,000.
    // The positions follow on from each other, which leaves no gap to fill.
    for (std::uint64_t pos = 0; pos < 3200; pos += 1600) {
      sims.host().loopback().steps.push_back(
          {sim::SimLoopbackScript::Packet{1600, pa::kPacketSilent, pos, 50'000'000 + pos * 625, {}}, {}, {}});
    }
  }
  ASSERT_TRUE(wait_until([&] { return chunked->call() >= 3200; }));
  // Packets flagged silent count as delivery too: what matters is that the system output sent
  // something, not that it was loud.
  EXPECT_TRUE(m.is_call_audio_live());
  ASSERT_TRUE(wait_until([&] {
    // Both sources use the same event name, and only the payload's source tells them apart, so the
    // list is searched instead of taking its first entry.
    for (const auto& e : events("mic-level")) {
      if (e.payload["source"] == "system") return true;
    }
    return false;
  }));
  ASSERT_TRUE(m.set_capture_paused(true, token));
  EXPECT_FALSE(m.is_call_audio_live());
  ASSERT_TRUE(m.set_capture_paused(false, token));
  auto done = m.stop_recording("transcribe", token);
  EXPECT_TRUE(done.stopped);
  // GoogleTest evaluates the streamed message only when the check fails, so the empty error isn't
  // dereferenced on success.
  EXPECT_FALSE(done.error) << *done.error;
}

// A loopback that starts but never delivers audio (no sound server behind it), or whose reads
// fail, is not reported as captured call audio; the microphone recording goes on.
TEST_F(Manager, CallAudioIsCapturedOnlyWhenTheSystemOutputDelivers) {
  struct Case {
    const char* name;
    bool real_clock;  // the aligning silence flows with a running clock
    bool read_fails;
    bool error_expected;
  };
  for (const Case c : {Case{"delivers nothing", true, false, false}, Case{"reads fail", false, true, true}}) {
    SCOPED_TRACE(c.name);
    enable_call_audio();
    auto& m = make();
    {
      std::lock_guard l(sims.host().loopback().mutex);
      // An empty clock lets time run, and with it the aligning silence, although no packet is
      // scripted.
      if (c.real_clock) sims.host().loopback().clock.reset();
      if (c.read_fails) {
        sims.host().loopback().steps.push_back({{}, pa::LoopbackError{0x88890004u, "The loopback read failed"}, {}});
      }
    }
    ASSERT_TRUE(m.start_recording("transcribe", true, token));
    if (c.real_clock) {
      // The silence that keeps the call track aligned reaches the mixer...
      ASSERT_TRUE(wait_until([&] { return chunked->call() > 0; }));
    } else {
      // The clock stands still in this case, so no silence would arrive to wait for; the failed
      // read shows up as the capture error instead.
      ASSERT_TRUE(wait_until([&] { return m.capture_error().has_value(); }));
    }
    // ...but no call audio is reported as captured.
    EXPECT_FALSE(m.is_call_audio_live());
    // A loopback that merely stays quiet is no error, while a failed read is. The microphone
    // recording survives both.
    EXPECT_EQ(m.capture_error().has_value(), c.error_expected);
    EXPECT_TRUE(m.is_recording());
    (void)m.stop_recording("transcribe", token);
    // The manager of this case is destroyed before the script and the fixed clock are put back, so
    // the next case starts from the fixture's state.
    manager.reset();
    std::lock_guard l(sims.host().loopback().mutex);
    sims.host().loopback().steps.clear();
    sims.host().loopback().clock = 50'000'000;
  }
}

TEST_F(Manager, AHungCallAudioWorkerDoesNotFreezeRecordingControl) {
  enable_call_audio();
  AudioRecordingManager::Options options;
  options.call_audio_limits = {5000ms, 1000ms, 1000ms, 5000ms};
  auto& m = make(options);
  std::promise<void> release;
  // A shared_future can be copied into the hook, and each copy keeps the shared state alive for a
  // worker still waiting after the promise is gone.
  std::shared_future<void> gate = release.get_future().share();
  {
    std::lock_guard l(sims.host().loopback().mutex);
    sims.host().loopback().start_hook = [gate] { gate.wait(); };
  }
  // The gate opens only on the last line, so this start can return only by giving up on the
  // worker. It then closes the microphone as after any failed start.
  EXPECT_FALSE(m.start_recording("transcribe", true, token));
  EXPECT_FALSE(m.is_recording());
  EXPECT_EQ(mic->live_streams(), 0);
  EXPECT_TRUE(m.start_recording("transcribe", false, token));  // control still works
  EXPECT_TRUE(m.stop_recording("transcribe", token).stopped);
  {
    std::lock_guard l(sims.host().loopback().mutex);
    sims.host().loopback().start_hook = nullptr;
  }
  // Lets the blocked worker leave. Otherwise the teardown would wait in vain for as many threads
  // to leave as entered.
  release.set_value();
}

TEST_F(Manager, OpenFailuresInTheirOrder) {
  {
    AudioRecordingManager::Options options;
    options.detector_factory =
        [](const std::filesystem::path&) -> Result<std::unique_ptr<audio_toolkit::vad::SpeechDetector>> {
      // The path doesn't exist, so creating the detector fails and its error travels through the
      // factory into open_microphone_stream().
      auto vad = audio_toolkit::vad::SileroVad::create("/nonexistent/silero_vad_v4.onnx", 16000);
      if (!vad) return Err(vad.error());
      return std::unique_ptr<audio_toolkit::vad::SpeechDetector>(std::move(*vad));
    };
    auto& m = make(options);
    auto opened = m.open_microphone_stream();
    ASSERT_FALSE(opened);
    // rfind with position 0 tests for a prefix; the rest of the text comes from below the detector
    // and isn't pinned down.
    EXPECT_EQ(opened.error().rfind("Failed to create SileroVad: Failed to create VAD: ", 0), 0u) << opened.error();
    // The detector is created before the device is touched, so its failure leaves no stream
    // behind.
    EXPECT_EQ(mic->streams_built(), 0);
  }
  struct Case {
    std::optional<std::string> selected;
    std::string error;  // empty: opens
  };
  // The word for the default input is matched without regard to case, but nothing is trimmed, so
  // the trailing space makes it an unknown name. Device names have to match exactly, hence "mic"
  // doesn't find "Mic".
  const std::vector<Case> cases = {
      {"DEFAULT", ""},
      {"Mic", ""},
      {"Default ", "Selected microphone is unavailable. Choose another input."},
      {"mic", "Selected microphone is unavailable. Choose another input."},
  };
  auto& m = make();
  for (const auto& c : cases) {
    {
      std::lock_guard l(settings->m);
      settings->value.selected_microphone = c.selected;
    }
    auto opened = m.open_microphone_stream();
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << *c.selected << ": " << opened.error();
    } else {
      ASSERT_FALSE(opened) << *c.selected;
      EXPECT_EQ(opened.error(), c.error);
    }
    // Closing after every case makes the next open read the changed selection instead of finding a
    // stream already open.
    m.close_microphone_stream();
  }
  {
    std::lock_guard l(settings->m);
    settings->value.selected_microphone.reset();
  }
  // With neither a selection nor a default input the message differs from the one for a selected
  // device that can't be found.
  sims.host().set_default_input("");
  EXPECT_EQ(m.open_microphone_stream().error(), "No microphone is available.");
}

TEST_F(Manager, LevelPreviewBelongsToItsOwner) {
  auto& m = make();
  ASSERT_TRUE(m.start_mic_level_preview("p1", std::nullopt));
  // The device name isn't even looked up when the owner already has a preview; otherwise this call
  // would fail as it does for p3 below.
  ASSERT_TRUE(m.start_mic_level_preview("p1", std::string("Nowhere")));  // same owner: untouched
  mic->deliver_f32(std::vector<float>(512, 0.3f));
  ASSERT_TRUE(sim_app.shell().wait_for_event("mic-preview-level", 5s));
  EXPECT_EQ(events("mic-preview-level").front().payload["previewId"], "p1");

  ASSERT_TRUE(m.start_recording("transcribe", false, token));
  EXPECT_EQ(m.start_mic_level_preview("p2", std::nullopt).error(),
            "Finish recording before trying the microphone preview.");
  EXPECT_EQ(mic->live_streams(), 2);  // the recording and the first preview share the device
  EXPECT_TRUE(m.stop_recording("transcribe", token).stopped);

  // A stop with a foreign id is ignored, so the one stream left is still p1's preview.
  m.stop_mic_level_preview("other");
  EXPECT_EQ(mic->live_streams(), 1);
  EXPECT_EQ(m.start_mic_level_preview("p3", std::string("Nowhere")).error(), "Selected microphone is unavailable.");
  EXPECT_EQ(mic->live_streams(), 0);  // the first preview was stopped before the new one failed
  ASSERT_TRUE(m.start_mic_level_preview("p4", std::string("default")));
  // Unlike stop_mic_level_preview(), this stops the preview whoever owns it.
  m.stop_any_mic_preview();
  EXPECT_EQ(mic->live_streams(), 0);
}

}  // namespace
}  // namespace qh::test::audio
