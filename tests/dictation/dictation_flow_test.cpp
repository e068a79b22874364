// The whole local road on the simulated backends: the transcribe action starts a recording on a
// simulated microphone, the chunked session cuts it, the scripted recognizer transcribes it, and
// the stop delivers the text (pasted, pushed to a page, or saved for review).
#include <gtest/gtest.h>

#include "actions.hpp"
#include "audio/audio_test_support.hpp"
#include "clipboard.hpp"
#include "core/log.hpp"
#include "dictation_fixture.hpp"
#include "managers/audio.hpp"
#include "managers/last_scribe_cache.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/wait_until.hpp"
#include "windows_uia.hpp"

namespace qh::test {
namespace {

using namespace std::chrono_literals;
using managers::audio::AudioRecordingManager;

// Runs the transcribe action end to end against doubles and checks where the text lands and what
// is left behind. The base fixture registers a recording manager fed by a simulated microphone,
// and a chunked session whose windows go to a scripted recognizer. Derived fixtures change that
// wiring through virtual hooks called during SetUp. Most tests start the action, wait until a
// window is transcribed or has failed, stop it, then wait for the session's current operation to
// clear. The detector here passes each frame on as speech, so the recording side drops no silence.
struct AlwaysSpeech final : audio_toolkit::vad::SpeechDetector {
  Result<audio_toolkit::vad::SpeechFrame> process_frame(std::span<const float> frame) override {
    return audio_toolkit::vad::SpeechFrame::speech(frame);
  }
  Result<bool> is_speech(std::span<const float>) override { return true; }
  void reset() override {}
};

class DictationFlowTest : public DictationTest {
 protected:
  // The order matters: the microphone exists before the audio manager, and the audio manager
  // before the chunked manager, whose options may call back into it.
  void SetUp() override {
    DictationTest::SetUp();
    mic = host.add_input("Sim microphone");
    host.host().set_default_input("Sim microphone");
    AudioRecordingManager::Options options;
    // The factory ignores the model path it is given, so these tests need no voice detection model
    // on disk.
    options.detector_factory =
        [](const std::filesystem::path&) -> Result<std::unique_ptr<audio_toolkit::vad::SpeechDetector>> {
      return std::unique_ptr<audio_toolkit::vad::SpeechDetector>(std::make_unique<AlwaysSpeech>());
    };
    audio = std::make_shared<AudioRecordingManager>(sim.app(), options);
    sim.app().manage(audio);
    cache = std::make_shared<LastScribeCache>();
    sim.app().manage(cache);
    // The virtual call picks the most derived fixture's options, which is how LockOrderTest swaps
    // in its own without repeating this setup.
    make_manager(chunked_options());
    // Skipped when a derived fixture returns false, because that fixture registers the full
    // insertion services itself after this SetUp has run.
    if (pastes_blindly()) sim.app().manage<dictation::TextInsertion>(std::make_shared<ClipboardPasteInsertion>());
    // Keeps the streaming test short: there the operation ends only after this delay, not directly
    // on stop.
    dictation::set_delayed_finish_delay(50ms);
    write_settings([](settings::AppSettings& s) {
      s.ai_scribe_enabled = false;
      s.audio_feedback = false;
    });
    // One spoken word, then a long silence.
    mic->set_signal(platform::audio::sim::SimSignal{16000, concat({speech(16'000, 0.5f), silence(16'000 * 60)})});
  }
  // Capture is discarded before the base fixture tears down, and the manager is released only
  // afterwards. The null check covers a SetUp that ended before the manager was created.
  void TearDown() override {
    if (audio) audio->discard_recording();
    DictationTest::TearDown();
    audio.reset();
  }

  // Whether the paste goes to whatever has the focus, without a desktop to find the field.
  virtual bool pastes_blindly() { return true; }

  virtual ct::ChunkedManagerOptions chunked_options() {
    ct::ChunkedManagerOptions options;
    // A constant elapsed time keeps the session independent of how long the test really takes.
    options.recording_elapsed = [] { return std::uint64_t(1); };
    return options;
  }

  actions::ShortcutAction& transcribe() { return *actions::ACTION_MAP().at("transcribe"); }

  // Presses the shortcut, waits for the first window's text and presses again.
  OperationContext dictate(const std::string& binding = "transcribe") {
    EXPECT_TRUE(transcribe().start(sim.app(), binding, "control+Space"));
    auto context = session->current_operation();
    EXPECT_TRUE(context.has_value());
    EXPECT_TRUE(wait_until(
        [&] {
          // A failed window ends the wait as well as a completed one, so the recovery test can
          // share this helper instead of running into the timeout.
          auto view = manager->session_view();
          return view && (!view->completed.empty() || !view->failed.empty());
        },
        20s));
    transcribe().stop(sim.app(), binding, "control+Space");
    return *context;
  }

  audio::SimHostScope host;
  std::shared_ptr<platform::audio::sim::SimDevice> mic;
  std::shared_ptr<AudioRecordingManager> audio;
  std::shared_ptr<LastScribeCache> cache;
};

TEST_F(DictationFlowTest, LocalDictationIsFormattedPastedCachedAndCompleted) {
  auto context = dictate();
  // Stopping only launches the transcription task, so the clipboard and the keys are read once the
  // operation has cleared.
  ASSERT_TRUE(wait_until([&] { return !session->current_operation(); }, 20s));
  auto pasted = clipboard->content().text;
  EXPECT_EQ(pasted, "alpha");
  EXPECT_EQ(keyboard->keys().size(), 4u);  // Control+V
  EXPECT_EQ(cache->get_for_user("user-1")->content, "alpha");
  auto calls = indicators->calls.all();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "overlay:recording"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "overlay:transcribing"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "overlay:sent"), calls.end());
  // The tray update has to be the last indicator call, after all the overlay states checked above.
  EXPECT_EQ(calls.back(), "tray:0");
  EXPECT_TRUE(files_left().empty());
  (void)context;
}

// The real paste pipeline over a scripted desktop with an editor whose field has the focus.
class DictationIntoAFieldTest : public DictationFlowTest {
 protected:
  // Leaves the insertion service unregistered in the base SetUp, so that the real one can take its
  // place.
  bool pastes_blindly() override { return false; }
  void SetUp() override {
    DictationFlowTest::SetUp();
    desktop = std::make_shared<platform::sim::SimDesktop>(clipboard);
    // Routes simulated keystrokes into the desktop, so a paste changes the value of an element
    // there and can be checked by field.
    keyboard->set_sink(desktop);
    desktop->add_process(500, "/usr/bin/editor");
    const auto window = desktop->add_window({500, "Letter"});
    field = desktop->add_element(desktop->root_element(window), {});
    desktop->focus(field);
    sim.app().manage<UiaWorker>(*UiaWorker::spawn(desktop));
    clipboard::register_insertion_services(sim.app());
  }
  void TearDown() override {
    // A test that fails while queries are held would leave the field lookup waiting, so the hold
    // is lifted before the rest is torn down.
    desktop->hold_focus_queries(false);
    DictationFlowTest::TearDown();
  }
  std::shared_ptr<platform::sim::SimDesktop> desktop;
  platform::sim::ElementId field = 0;
};

// The shortcut starts the recording at once, while the focused field is still being located (an
// application can take seconds to answer a first look); the text still goes to that field, even
// when the user has moved on to another window by the end.
TEST_F(DictationIntoAFieldTest, RecordingStartsWithoutWaitingForTheFocusedFieldWhichStillGetsTheText) {
  // Holding the answers proves the order: the start must return and the microphone must run while
  // the lookup is still open.
  desktop->hold_focus_queries(true);
  ASSERT_TRUE(transcribe().start(sim.app(), "transcribe", "control+Space"));
  // Recording while the editor has not answered yet.
  EXPECT_TRUE(audio->is_recording());
  desktop->hold_focus_queries(false);
  ASSERT_TRUE(wait_until(
      [&] {
        auto view = manager->session_view();
        return view && !view->completed.empty();
      },
      20s));
  // Focus moves before the stop, so text sent to whatever has the focus at delivery time would
  // land in the draft, which must stay empty.
  desktop->add_process(600, "/usr/bin/mail");
  const auto mail = desktop->add_window({600, "Mail"});
  const auto draft = desktop->add_element(desktop->root_element(mail), {});
  desktop->focus(draft);
  transcribe().stop(sim.app(), "transcribe", "control+Space");
  ASSERT_TRUE(wait_until([&] { return !session->current_operation(); }, 20s));
  EXPECT_EQ(desktop->value_of(field), "alpha");
  EXPECT_EQ(desktop->value_of(draft), "");
  auto calls = indicators->calls.all();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "overlay:inserted"), calls.end()) << testing::PrintToString(calls);
}

TEST_F(DictationFlowTest, AiScribePushesTheTranscriptToTheNotePage) {
  write_settings([](settings::AppSettings& s) { s.ai_scribe_enabled = true; });
  auto context = dictate();
  ASSERT_TRUE(sim.shell().wait_for_event("quillharbor-push-transcript", 20s));
  auto pushed = sim.shell().events_named("quillharbor-push-transcript").at(0).payload;
  EXPECT_EQ(pushed["transcript"], "alpha");
  std::vector<std::string> keys;
  for (auto& [k, v] : pushed.items()) keys.push_back(k);
  // Comparing the complete key list makes the test fail on an extra payload field as well as on a
  // missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"context", "id", "transcript"}));
  EXPECT_EQ(clipboard->content().text, "alpha");
  EXPECT_TRUE(keyboard->keys().empty());
  EXPECT_EQ(session->current_operation(), context);  // the page completes it
}

TEST_F(DictationFlowTest, MainWindowRecordingGoesToTheWorkspaceAndNeverPastes) {
  // The action is the same one; only the binding name "workspace" sends the result to the main
  // window instead of the paste road.
  auto context = dictate("workspace");
  ASSERT_TRUE(sim.shell().wait_for_event("workspace-transcript", 20s));
  auto event = sim.shell().events_named("workspace-transcript").at(0).payload;
  EXPECT_EQ(event["data"]["transcript"], "alpha");
  EXPECT_TRUE(keyboard->keys().empty());
  EXPECT_TRUE(sim.shell().events_named("streaming-session-started").empty());
  EXPECT_EQ(session->current_operation(), context);
}

TEST_F(DictationFlowTest, RealTimeStreamingSendsChunksAndFinishesLater) {
  write_settings([](settings::AppSettings& s) { s.streaming_mode_enabled = true; });
  (void)dictate();
  ASSERT_TRUE(sim.shell().wait_for_event("streaming-session-complete", 20s));
  EXPECT_EQ(sim.shell().events_named("transcript-chunk").at(0).payload["text"], "alpha");
  // The chunks were pasted by the page: the core pastes nothing, and the delayed finish ends it.
  ASSERT_TRUE(wait_until([&] { return !session->current_operation(); }, 20s));
  EXPECT_TRUE(keyboard->keys().empty());
}

TEST_F(DictationFlowTest, FailedWindowBecomesARecoveryNoteAndIsNeverPasted) {
  // Only the amplitude differs from the default signal: at 0.5 the scripted recognizer answers
  // "alpha", at 0.9 the window fails.
  mic->set_signal(platform::audio::sim::SimSignal{16000, concat({speech(16'000, 0.9f), silence(16'000 * 60)})});
  (void)dictate();
  ASSERT_TRUE(wait_until([&] { return !session->current_operation(); }, 20s));
  EXPECT_TRUE(keyboard->keys().empty());
  auto errors = indicators->errors();
  ASSERT_EQ(errors.size(), 1u);
  // No notes store is registered here, so the note cannot be saved: the user is told where the text is.
  EXPECT_EQ(errors[0],
            "Some audio could not be transcribed, and the recovery note could not be saved. Copy the transcript "
            "from Home before starting another recording.");
  // The failure is announced once, although it is also shown as an error and written into the
  // finished text.
  EXPECT_EQ(sim.shell().events_named("transcription-error").size(), 1u);
  auto calls = indicators->calls.all();
  // The one window failed, so the text is just the header, a blank line and a marker for segment
  // 1, with no transcript between them.
  EXPECT_NE(
      std::find(calls.begin(), calls.end(),
                "companion-finish:" + std::string(ct::kIncompleteHeader) + "\n\n[Untranscribed audio: segment 1]"),
      calls.end());
}

TEST_F(DictationFlowTest, CancelInTheMiddleLeavesNoAudioFileBehind) {
  // A closed recognizer keeps the window's job pending, so the cancel below arrives in the middle
  // of a transcription.
  recognizer->set_open(false);
  ASSERT_TRUE(transcribe().start(sim.app(), "transcribe", "control+Space"));
  auto context = *session->current_operation();
  ASSERT_TRUE(wait_until([&] { return manager->pending_jobs(manager->session_view()->session_id) > 0; }, 20s));
  // What cancel and logout do with the dictation sessions.
  session->cancel_recording_operation();
  streaming->cancel_active_session();
  manager->cancel_session(std::nullopt);
  audio->discard_recording();
  // The held job can now run to its end; its audio file must disappear even though its session was
  // cancelled.
  recognizer->set_open(true);
  ASSERT_TRUE(wait_until([&] { return files_left().empty(); }, 20s));
  // A stop arriving after the cancel finds no operation to finish and must not paste.
  transcribe().stop(sim.app(), "transcribe", "control+Space");
  EXPECT_TRUE(keyboard->keys().empty());
  (void)context;
}

TEST_F(DictationFlowTest, SecondStopAndForeignOperationStopsDoNothing) {
  ASSERT_TRUE(transcribe().start(sim.app(), "transcribe", "control+Space"));
  auto context = *session->current_operation();
  log::ScopedCapture capture;
  // A stop may name its target as "operation:" plus an id. A fresh id matches nothing, so the
  // running dictation continues.
  transcribe().stop(sim.app(), "transcribe", "operation:" + Uuid::new_v4().to_string());
  EXPECT_FALSE(session->is_operation_stopping());
  transcribe().stop(sim.app(), "transcribe", "operation:" + context.operation_id.to_string());
  EXPECT_TRUE(session->is_operation_stopping());
  // The operation is already stopping, so this third call must not launch a second task; the count
  // below expects exactly one.
  transcribe().stop(sim.app(), "transcribe", "control+Space");
  ASSERT_TRUE(wait_until([&] { return !session->current_operation(); }, 20s));
  std::size_t tasks = 0;
  for (auto& r : capture.sink().records()) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    if (r.message.rfind("Starting async transcription task", 0) == 0) ++tasks;
  }
  EXPECT_EQ(tasks, 1u);
}

TEST_F(DictationFlowTest, StartIsRefusedSignedOutDuringRehearsalAndWhileAnotherRecords) {
  indicators->rehearsing = true;
  EXPECT_FALSE(transcribe().start(sim.app(), "transcribe", "x"));
  EXPECT_EQ(sim.shell().events_named("walkthrough-shortcut").size(), 1u);
  indicators->rehearsing = false;
  indicators->not_ready = RecordingNotReady{"Preparing recording. Open Quillharbor to check progress.", false};
  EXPECT_FALSE(transcribe().start(sim.app(), "transcribe", "x"));
  auto setup = sim.shell().events_named("recording-setup-needed").at(0).payload;
  EXPECT_EQ(setup.dump(),
            R"({"message":"Preparing recording. Open Quillharbor to check progress.","permissions":false})");
  // Both earlier reasons for refusal are cleared, so the last one comes from the state of the
  // operation alone.
  indicators->not_ready.reset();

  auto other = begin_operation();
  log::ScopedCapture capture;
  EXPECT_FALSE(transcribe().start(sim.app(), "transcribe", "x"));
  EXPECT_TRUE(capture.sink().contains("Shortcut blocked: User is not authenticated"));
  // The refused start must not replace or end the operation that was already there.
  EXPECT_EQ(session->current_operation(), other);
  session->complete_operation(other);
}

TEST_F(DictationFlowTest, FailedChunkedStartCompletesTheOperationAndTellsTheUser) {
  // Makes the chunked session refuse to start after the action has opened its operation. That
  // operation must be closed again, since a leftover one would block the next start.
  manager->set_shutting_down();
  EXPECT_FALSE(transcribe().start(sim.app(), "transcribe", "x"));
  EXPECT_FALSE(session->current_operation().has_value());
  EXPECT_EQ(indicators->errors(),
            std::vector<std::string>{"Could not prepare local speech recognition. Check the installed speech model "
                                     "and try again."});
  EXPECT_EQ(sim.shell().events_named("streaming-session-cancelled").size(), 1u);
}

class LockOrderTest : public DictationFlowTest {
 protected:
  ct::ChunkedManagerOptions chunked_options() override {
    ct::ChunkedManagerOptions options;
    options.timer_interval = 1ms;
    // The real audio manager: its pause path calls back into the session with its locks held.
    options.set_capture_paused = [this](bool paused, const managers::audio::OperationToken& token) {
      return audio->set_capture_paused(paused, token);
    };
    return options;
  }
};

// Three threads meet here: the pauser, the session's timer and this one feeding audio. A deadlock
// shows up as a test that never ends, not as a failed expectation.
TEST_F(LockOrderTest, PauseResumeTimerAndFinishTakeTheLocksInOneOrder) {
  auto context = begin_operation();
  ASSERT_TRUE(manager->start_session(context).has_value());
  ASSERT_TRUE(audio->start_recording("transcribe", false, context.operation_id));
  // The audio manager pauses and resumes while the timer reads the elapsed time every
  // millisecond and audio arrives; an inverted lock order would hang here.
  std::thread pauser([&] {
    // Even rounds pause and odd rounds resume, so the last round, 49, leaves the capture running.
    for (int i = 0; i < 50; ++i) (void)audio->set_capture_paused(i % 2 == 0, context.operation_id);
  });
  // At 16 kHz, 480 samples are 30 ms, so the 50 blocks add up to 1.5 seconds of speech.
  for (int i = 0; i < 50; ++i) (void)manager->add_microphone_audio(speech(480, 0.5f), context.operation_id);
  // Joined before the recording stops, so no pause call can reach a finished recording, and
  // because destroying a joinable std::thread ends the process.
  pauser.join();
  (void)audio->stop_recording("transcribe", context.operation_id);
  EXPECT_TRUE(manager->finish_session(context).has_value());
}

}  // namespace
}  // namespace qh::test
