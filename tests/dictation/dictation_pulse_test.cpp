// The product's main road with real audio: a private PulseAudio daemon's null sink is the
// microphone, espeak-ng speaks known phrases into it, the real Silero model closes the speech
// windows, a scripted recognizer answers each window's known words, the formatter runs, and the
// text is pasted through the clipboard and the paste keystroke. The shortcut is pressed twice
// through the simulated global-shortcut service, as the desktop delivers it.
#include <gtest/gtest.h>

#include "actions.hpp"
#include "audio/private_pulse.hpp"
#include "dictation_fixture.hpp"
#include "managers/audio.hpp"
#include "managers/transcription.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/sim/sim_global_shortcut.hpp"
#include "ports/settings_services.hpp"
#include "recognition_assets.hpp"
#include "shortcut.hpp"
#include "support/wait_until.hpp"
#include "wiring/dictation_setup.hpp"

namespace qh::test {
namespace {

using namespace std::chrono_literals;

// How long a shortcut press may keep the main thread busy. With the Whisper engine loaded, a press
// runs many times slower in a sanitizer build than the plain bound allows.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kPressBound = 120s;
#else
constexpr auto kPressBound = 5s;
#endif
using managers::audio::AudioRecordingManager;

// Answers the windows in order with known words.
class WindowWords final : public dictation::ChunkRecognizer {
 public:
  // The answers are taken by position: the first window closed gets entry 0, the next entry 1. An
  // entry may hold an error, which makes that window fail in the recognizer.
  explicit WindowWords(std::vector<Result<std::string>> answers) : answers_(std::move(answers)) {}
  transcription::RecognitionOptions recognition_options() override { return {"scripted", "en", {}, false}; }
  Result<std::optional<std::string>> transcribe(std::vector<float>, const transcription::RecognitionOptions&,
                                                bool may_unload, const std::function<bool()>&) override {
    // This returns before the counter moves, so a preview uses up no answer and does not show in
    // windows(). Without it, the second real window could receive the wrong words.
    if (!may_unload) return std::optional<std::string>();  // previews are not scripted
    std::lock_guard lock(mutex_);
    const auto i = next_++;
    // A window beyond the script gets a word of its own, so an unexpected split shows up in the
    // text as well as in the count.
    if (i >= answers_.size()) return std::optional<std::string>("extra");
    // The error is wrapped anew because the stored result holds a string while this method returns
    // an optional string.
    if (!answers_[i]) return Err(answers_[i].error());
    return std::optional<std::string>(*answers_[i]);
  }
  // Counts the final windows handed over so far, failed and extra ones included. It takes the lock
  // because tests poll it while a recognition may be running.
  std::size_t windows() {
    std::lock_guard lock(mutex_);
    return next_;
  }

 private:
  std::mutex mutex_;
  std::vector<Result<std::string>> answers_;
  std::size_t next_ = 0;
};

// Lets code that asks the app for a settings::RecordingStatus see the real recording manager. The
// audio pointer has to be set before the first question, since each method dereferences it
// unchecked.
struct RecordingView final : settings::RecordingStatus {
  std::shared_ptr<AudioRecordingManager> audio;
  bool is_recording() const override { return audio->is_recording(); }
  bool is_paused() const override { return audio->is_paused(); }
  std::optional<std::string> active_binding_id() const override { return audio->active_binding_id(); }
};

// What the formatter is expected to make of the scripted words: "the patient feels better today
// full stop" becomes "The patient feels better today.", with a capital and the spoken stop turned
// into a mark.
constexpr const char* kFirst = "Blood pressure is normal.";
constexpr const char* kSecond = "The patient feels better today.";

// Adds the sound daemon, the recording manager and the simulated shortcut service to the dictation
// fixture. The recognizer and the chunk manager are left out, so each test installs them before
// its first press.
class DictationPulseTest : public DictationTest {
 protected:
  void SetUp() override {
    DictationTest::SetUp();
    // A failed assertion inside a helper only leaves that helper. This wrapper also ends SetUp, so
    // no recording manager is built without a running daemon.
    ASSERT_NO_FATAL_FAILURE(pulse.start());
    auto& app = sim.app();
    audio = std::make_shared<AudioRecordingManager>(app);
    app.manage(audio);
    auto view = std::make_shared<RecordingView>();
    view->audio = audio;
    app.manage<settings::RecordingStatus>(view);
    // Shortcut callbacks are posted to the main thread instead of running on the thread that
    // delivers the press, which is why press() has to drain the shell afterwards.
    shortcuts = std::make_shared<platform::sim::SimGlobalShortcutService>(
        [shell = &sim.shell()](std::function<void()> fn) { shell->post_to_main(std::move(fn)); });
    app.manage<platform::GlobalShortcutService>(shortcuts);
    app.manage(std::make_shared<shortcut::ShortcutToggleStates>());
    // With ai_scribe_enabled on, the streaming mode stays Disabled whatever streaming_mode_enabled
    // says, so the streaming test below relies on it being off here.
    write_settings([](settings::AppSettings& s) {
      s.ai_scribe_enabled = false;
      s.audio_feedback = false;
    });
    shortcut::init_shortcuts(app);
  }
  // Runs even when SetUp stopped early, hence the null checks. The recording is discarded first
  // and the shortcut threads are joined before the shortcuts are unregistered; the daemon, which
  // supplies the microphone, goes last.
  void TearDown() override {
    if (audio) audio->discard_recording();
    if (shortcuts) {
      shortcuts->join_release_threads();
      shortcuts->unregister_all();
    }
    DictationTest::TearDown();
    audio.reset();
    pulse.stop();
  }

  // Builds the chunk manager around scripted words. Call it once, before the first press of the
  // test.
  void use_words(std::vector<Result<std::string>> answers) {
    words = std::make_shared<WindowWords>(std::move(answers));
    ct::ChunkedManagerOptions options;
    options.temp_root = temp.path();
    auto made = ct::ChunkedTranscriptionManager::create(sim.app(), words, options);
    ASSERT_TRUE(made) << made.error();
    manager = *made;
    sim.app().manage(manager);
    // The same object is registered a second time under its interface, so code that looks up a
    // ChunkedAudioSink finds this manager.
    sim.app().manage<managers::audio::ChunkedAudioSink>(manager);
    sim.app().manage<dictation::TextInsertion>(std::make_shared<ClipboardPasteInsertion>());
  }

  // One press toggles the dictation: the first starts it, the next stops it. Draining runs the
  // posted callbacks before returning, so a test can check is_recording() right after the first
  // press.
  void press() {
    ASSERT_TRUE(shortcuts->press(*platform::parse_shortcut("ctrl+space")));
    ASSERT_TRUE(sim.shell().drain(kPressBound));
  }

  // Two phrases with a clear pause between them.
  void speak_two_phrases() {
    // The segmenter tests close a window at 6,400 samples of silence, which is 400 ms at 16 kHz,
    // so each 900 ms pause is more than twice what is needed. The second pause gives the last
    // phrase its own closing silence before the stop.
    pulse.play_speech("Blood pressure is normal");
    std::this_thread::sleep_for(900ms);
    pulse.play_speech("The patient feels better today");
    std::this_thread::sleep_for(900ms);
  }

  // Declared before the recording manager, so it is also destroyed after it.
  audio::PrivatePulseDaemon pulse;
  std::shared_ptr<AudioRecordingManager> audio;
  std::shared_ptr<platform::sim::SimGlobalShortcutService> shortcuts;
  std::shared_ptr<WindowWords> words;
};

TEST_F(DictationPulseTest, SpokenDictationIsFormattedAndPasted) {
  use_words(
      {std::string("Blood pressure is normal full stop"), std::string("the patient feels better today full stop")});
  press();
  ASSERT_TRUE(audio->is_recording());
  speak_two_phrases();
  press();
  // The second press only starts the finishing work. The operation is cleared once that work has
  // ended, so the checks below must wait for it.
  ASSERT_TRUE(wait_until([&] { return !session->current_operation(); }, 30s));
  // An exact count: the pause must split the speech, and the stop must not add a window made of
  // trailing silence.
  EXPECT_EQ(words->windows(), 2u);
  EXPECT_EQ(clipboard->content().text, std::string(kFirst) + " " + kSecond);
  // The clipboard text alone would not show a paste; the recorded keys show that the keystroke was
  // sent too.
  EXPECT_EQ(keyboard->keys().size(), 4u);
  auto calls = indicators->calls.all();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "overlay:sent"), calls.end());
  EXPECT_TRUE(files_left().empty());
}

TEST_F(DictationPulseTest, AFailedWindowLeavesAMarkedGapAndNothingIsPasted) {
  use_words({std::string("Blood pressure is normal full stop"), Err(std::string("engine failed"))});
  press();
  speak_two_phrases();
  press();
  ASSERT_TRUE(wait_until([&] { return !session->current_operation(); }, 30s));
  EXPECT_TRUE(keyboard->keys().empty());
  auto error = sim.shell().events_named("transcription-error").at(0).payload;
  // Sequences count from 0, so the second window is 1 here, while the marker in the recovered text
  // below counts from 1 and calls it segment 2.
  EXPECT_EQ(error["failedSequences"], ojson::array({1}));
  auto calls = indicators->calls.all();
  // The recovered text keeps the recognizer's raw words: "full stop" is still spelled out, unlike
  // in the formatted text of the test above.
  const std::string recovered = "companion-finish:" + std::string(ct::kIncompleteHeader) +
                                "\n\nBlood pressure is normal full stop\n\n[Untranscribed audio: segment 2]";
  EXPECT_NE(std::find(calls.begin(), calls.end(), recovered), calls.end());
  EXPECT_TRUE(files_left().empty());
}

TEST_F(DictationPulseTest, StreamingSendsEachWindowAsItFinishes) {
  // Written before the first press, so that the session it starts is already a streaming one.
  write_settings([](settings::AppSettings& s) { s.streaming_mode_enabled = true; });
  use_words(
      {std::string("Blood pressure is normal full stop"), std::string("the patient feels better today full stop")});
  press();
  pulse.play_speech("Blood pressure is normal");
  // The first window is sent while the user is still recording.
  ASSERT_TRUE(sim.shell().wait_for_event("transcript-chunk", 20s));
  EXPECT_TRUE(audio->is_recording());
  std::this_thread::sleep_for(900ms);
  pulse.play_speech("The patient feels better today");
  // No pause is waited out after the second phrase, so its window may be closed by the stop itself
  // and must still be sent.
  press();
  ASSERT_TRUE(sim.shell().wait_for_event("streaming-session-complete", 30s));
  auto chunks = sim.shell().events_named("transcript-chunk");
  ASSERT_EQ(chunks.size(), 2u);
  // Chunks carry the recognizer's words as they came, with "full stop" unformatted.
  EXPECT_EQ(chunks[0].payload["text"], "Blood pressure is normal full stop");
  EXPECT_EQ(chunks[1].payload["text"], "the patient feels better today full stop");
  EXPECT_TRUE(keyboard->keys().empty());  // the page pastes the chunks
}

TEST_F(DictationPulseTest, CancelInTheMiddleLeavesNoAudioFileBehind) {
  use_words({std::string("Blood pressure is normal full stop")});
  press();
  pulse.play_speech("Blood pressure is normal");
  // Waits until a window has been recognized or a file exists. Cancelling earlier could leave
  // nothing to clean up, and the check for leftover files would prove nothing.
  ASSERT_TRUE(wait_until([&] { return words->windows() > 0 || !files_left().empty(); }, 20s));
  // What the cancel routine does with the dictation sessions.
  session->cancel_recording_operation();
  streaming->cancel_active_session();
  manager->cancel_session(std::nullopt);
  audio->discard_recording();
  // Polled instead of checked once, because the files may be removed a little after the cancel
  // calls return.
  ASSERT_TRUE(wait_until([&] { return files_left().empty(); }, 10s));
  EXPECT_TRUE(keyboard->keys().empty());
}

// One downloaded model at a known path.
class OneModel final : public transcription::ModelCatalog {
 public:
  explicit OneModel(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<transcription::ModelEntry> get_model_info(const std::string& id) const override {
    // Both lookups know the single id "tiny", which has to match the selected_model given in the
    // settings and in the engine's services.
    if (id != "tiny") return std::nullopt;
    return transcription::ModelEntry{"tiny", "Tiny", true, transcription::EngineType::Whisper};
  }
  Result<std::filesystem::path> get_model_path(const std::string& id) const override {
    if (id != "tiny") return Err("Model not found: " + id);
    return path_;
  }

 private:
  std::filesystem::path path_;
};

// The engine's recognizer, counting what it answers.
class CountingRecognizer final : public dictation::ChunkRecognizer {
 public:
  explicit CountingRecognizer(std::shared_ptr<dictation::ChunkRecognizer> inner) : inner_(std::move(inner)) {}
  transcription::RecognitionOptions recognition_options() override { return inner_->recognition_options(); }
  Result<std::optional<std::string>> transcribe(std::vector<float> samples,
                                                const transcription::RecognitionOptions& options, bool may_unload,
                                                const std::function<bool()>& still_wanted) override {
    auto result = inner_->transcribe(std::move(samples), options, may_unload, still_wanted);
    // Only an error counts as failed. A successful result without text counts as answered, and so
    // do previews, since may_unload is not looked at here.
    ++(result ? answered : failed);
    return result;
  }
  // Atomic because the recognizer may run on a worker thread while the test reads the counts.
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};

 private:
  std::shared_ptr<dictation::ChunkRecognizer> inner_;
};

TEST_F(DictationPulseTest, TheWhisperEngineTranscribesTheWindows) {
  const auto model = temp.path() / "models" / "tiny.bin";
  std::filesystem::create_directories(model.parent_path());
  ASSERT_TRUE(make_whisper_model(model).has_value());
  write_settings([](settings::AppSettings& s) { s.selected_model = "tiny"; });
  transcription::Services services;
  services.catalog = std::make_shared<OneModel>(model);
  // The engine reads its settings through this callback, so the model id is given here as well as
  // in the app's settings.
  services.read_settings = [] {
    transcription::TranscriptionSettings t;
    t.selected_model = "tiny";
    return t;
  };
  auto engine = transcription::TranscriptionManager::create(sim.app(), services);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  // The model is loaded by the time create() returns, so loading takes no time from the presses
  // and waits below.
  ASSERT_TRUE((*engine)->is_model_loaded());
  sim.app().manage(*engine);
  ct::ChunkedManagerOptions options;
  // A directory apart from the model file, so that the final check can demand that it is empty.
  options.temp_root = temp.path() / "windows";
  // The rest of this setup does by hand what use_words() does, with the real engine behind the
  // counter in place of scripted words.
  auto recognizer = std::make_shared<CountingRecognizer>(dictation::make_transcription_recognizer(sim.app(), *engine));
  auto made = ct::ChunkedTranscriptionManager::create(sim.app(), recognizer, options);
  ASSERT_TRUE(made);
  manager = *made;
  sim.app().manage(manager);
  sim.app().manage<managers::audio::ChunkedAudioSink>(manager);
  sim.app().manage<dictation::TextInsertion>(std::make_shared<ClipboardPasteInsertion>());

  press();
  pulse.play_speech("Blood pressure is normal");
  press();
  // A model with random weights decodes slowly (to its token limit): a generous bound.
  ASSERT_TRUE(wait_until([&] { return !session->current_operation(); }, 200s));
  // Its words are not checked; the engine ran on the windows and answered each of them.
  EXPECT_GT(recognizer->answered, 0);
  EXPECT_EQ(recognizer->failed, 0);
  EXPECT_EQ(sim.shell().events_named("transcription-error").size(), 0u);
  EXPECT_EQ(sim.shell().events_named("chunked-session-complete").size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(options.temp_root));
  (*engine)->begin_shutdown();
}

}  // namespace
}  // namespace qh::test
