/*
 * Runs the dictation against scripted parts, so that the amplitude of the fed samples decides what
 * is heard and a log shows what came of it. `SetUp` registers the services in the simulated
 * application and signs a user in; a test then calls `make_manager` if it needs chunked
 * transcription. Audio given to `feed` goes to that manager, which asks `ScriptedDetector` about
 * frames and `ScriptedRecognizer` for words. The recognizer's gate lets a test hold that work
 * midway. `TearDown` opens the gate before it shuts the manager down.
 */
#pragma once
// A simulated application with a signed-in user, the settings store, a scripted speech detector
// and a scripted recognizer, and indicators that record what the dictation asked of them.
//
// Scripted audio: a frame is speech when its loudest sample is above 0.05. The recognizer reads a
// window's loudest sample as a word number: 0.5 -> "alpha", 0.6 -> "beta", 0.7 -> "gamma",
// 0.8 -> blank text (a window of silence), 0.9 -> a recognition error.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "managers/chunked_transcription.hpp"
#include "managers/streaming.hpp"
#include "managers/user_session.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_key_value_store.hpp"
#include "platform/sim/sim_desktop_input.hpp"
#include "ports/companion_windows.hpp"
#include "ports/dictation_services.hpp"
#include "settings.hpp"
#include "support/call_log.hpp"
#include "support/fake_page.hpp"
#include "support/temp_dir.hpp"

namespace qh::test {

namespace ct = managers::chunked_transcription;

// Uses the absolute value, so a negative sample counts as loud as a positive one. An empty span
// gives 0, which the detector's rule treats as silence.
inline float peak(std::span<const float> samples) {
  float p = 0;
  for (float s : samples) p = std::max(p, std::fabs(s));
  return p;
}

// Refuses a frame that is not exactly 480 samples long, so a caller that cuts its audio wrongly
// gets an error instead of a plausible answer.
class ScriptedDetector final : public audio_toolkit::vad::SileroModel {
 public:
  // The counter is shared with the fixture, so a test can arrange a failure after the detector has
  // been created. A null counter means that the model does not break.
  explicit ScriptedDetector(std::shared_ptr<std::atomic<int>> fail_after) : fail_after_(std::move(fail_after)) {}
  Result<float> speech_probability(std::span<const float> frame) override {
    if (frame.size() != 480) return Err(std::string("frame of " + std::to_string(frame.size())));
    // Counts good frames down and fails once. With 2, the first two frames pass (2 to 1, 1 to 0)
    // and the third fails as the counter goes to -1. From then on the value is negative and frames
    // are answered again. A frame of the wrong size returns earlier and is not counted.
    if (fail_after_ && fail_after_->load() >= 0 && fail_after_->fetch_sub(1) == 0) {
      return Err(std::string("model broke"));
    }
    // The comparison is strict: a peak of exactly 0.05 is still silence.
    return peak(frame) > 0.05f ? 0.9f : 0.01f;
  }

 private:
  std::shared_ptr<std::atomic<int>> fail_after_;
};

// The manager's work and the test may use this from different threads, so the counters and the
// gate share one mutex. Each call is recorded first, then waits at the gate, then asks whether it
// is still wanted, and only then looks at the samples.
class ScriptedRecognizer final : public dictation::ChunkRecognizer {
 public:
  transcription::RecognitionOptions recognition_options() override { return {"scripted", "en", {}, false}; }
  Result<std::optional<std::string>> transcribe(std::vector<float> samples, const transcription::RecognitionOptions&,
                                                bool may_unload, const std::function<bool()>& still_wanted) override {
    {
      std::unique_lock lock(mutex_);
      ++calls_;
      // Only calls with `may_unload` set are counted as windows and listed as passes. Calls
      // without it, such as previews, still have to get through the gate.
      if (may_unload) {
        ++window_calls_;
        passes_.push_back(1);
      }
      // Comes after the counting, so a test can see that a window has arrived while it is still
      // held.
      pass_gate(lock);
    }
    // Asked after the gate, because the job may have been cancelled while it waited. An empty
    // optional means that no recognition took place, which differs from a blank text.
    if (!still_wanted()) return std::optional<std::string>();
    return word_of(samples);
  }
  // With `together` set, queued windows are recognised in one pass; a pass with a window that
  // fails fails as a whole.
  bool recognises_together(const transcription::RecognitionOptions&) override { return together; }
  Result<std::optional<std::vector<std::string>>> transcribe_together(
      std::vector<std::vector<float>> windows, const transcription::RecognitionOptions&,
      const std::function<bool()>& still_wanted) override {
    {
      std::unique_lock lock(mutex_);
      ++calls_;
      passes_.push_back(windows.size());
      // A joint pass uses one permit however many windows it holds.
      pass_gate(lock);
    }
    if (!still_wanted()) return std::optional<std::vector<std::string>>();
    std::vector<std::string> texts;
    for (const auto& window : windows) {
      auto word = word_of(window);
      // The first failing window ends the pass, and the texts already collected are dropped with
      // it.
      if (!word) return Err(word.error());
      // The first star opens the result, the second the optional. The second is valid because
      // `word_of` returns either a text or an error, never an empty optional.
      texts.push_back(**word);
    }
    return std::optional<std::vector<std::string>>(std::move(texts));
  }
  static Result<std::optional<std::string>> word_of(std::span<const float> samples) {
    // Rounds the peak to tenths: 0.32 gives 3 and so "word3", and a window of zeros gives "word0".
    // Because the loudest sample decides, a window that holds both 0.5 and 0.6 reads as "beta".
    const int word = static_cast<int>(std::lround(peak(samples) * 10));
    switch (word) {
      case 5:
        // This word has a space on each side, unlike the other words, so a bare "alpha" in a
        // result shows that the text was trimmed on the way.
        return std::optional<std::string>(" alpha ");
      case 6:
        return std::optional<std::string>("beta");
      case 7:
        return std::optional<std::string>("gamma");
      case 8:
        // The middle character is a no-break space, two bytes in UTF-8, so a check for ASCII
        // whitespace alone would not find this text blank.
        return std::optional<std::string>(" \u00a0 ");
      case 9:
        return Err(std::string("engine failed"));
      default:
        return std::optional<std::string>("word" + std::to_string(word));
    }
  }
  // While closed, recognitions wait (to hold jobs in the queue), except as many as were let through.
  void let_through(int passes) {
    {
      std::lock_guard lock(mutex_);
      // Permits add up and stay until they are used. Those granted while the gate is open are not
      // spent, so they still count once it is closed.
      permits_ += passes;
    }
    gate_cv_.notify_all();
  }
  // Closing affects only recognitions that have yet to reach the gate; one that has passed it runs
  // to its end.
  void set_open(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    gate_cv_.notify_all();
  }
  // Counts windows recognised one at a time. Windows of a joint pass appear only in `passes()`.
  int window_calls() {
    std::lock_guard lock(mutex_);
    return window_calls_;
  }
  // The number of windows of each recognition pass, in order.
  std::vector<std::size_t> passes() {
    std::lock_guard lock(mutex_);
    return passes_;
  }
  // Atomic because it is read without the mutex while a test may switch it.
  std::atomic<bool> together{false};

 private:
  std::mutex mutex_;
  std::condition_variable gate_cv_;
  bool open_ = true;
  int calls_ = 0;
  int window_calls_ = 0;
  std::vector<std::size_t> passes_;
  int permits_ = 0;
  // The caller must hold the lock; waiting releases it, so that `let_through` and `set_open` can
  // get in. A permit is spent only while the gate is closed: with 2 permits two passes go through
  // and the third waits. There is no timeout, so a closed gate holds its callers until someone
  // opens it or adds permits.
  void pass_gate(std::unique_lock<std::mutex>& lock) {
    gate_cv_.wait(lock, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
  }
};

// The overlay, tray and companion as the dictation drives them, recorded.
struct CompanionWindowsLog final : NoCompanionWindows {
  CallLog calls;
  std::atomic<bool> rehearsing{false};
  std::optional<RecordingNotReady> not_ready;
  // Returns the messages in the order they were reported, without their prefix of six characters:
  // "error:No audio" gives "No audio".
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto& c : calls.all())
      if (c.rfind("error:", 0) == 0) out.push_back(c.substr(6));
    return out;
  }
  void set_tray_state(const AppHandle&, TrayIconState s) override {
    calls.add("tray:" + std::to_string(static_cast<int>(s)));
  }
  // A missing text leaves the last part empty, so state 0 without one is logged as "menu:0:".
  void build_tray_menu(const AppHandle&, TrayIconState s, const std::optional<std::string>& t) override {
    calls.add("menu:" + std::to_string(static_cast<int>(s)) + ":" + t.value_or(""));
  }
  Status set_tray_title(const AppHandle&, std::string_view title) override {
    calls.add("title:" + std::string(title));
    return {};
  }
  // Only the state is logged; the optional text passed with it is dropped, so a test cannot check
  // it here.
  void set_overlay_state(const AppHandle&, std::string_view state, const std::optional<std::string>&) override {
    calls.add("overlay:" + std::string(state));
  }
  void show_copied_overlay(const AppHandle&) override { calls.add("overlay:copied"); }
  void hide_overlay(const AppHandle&) override { calls.add("overlay:hidden"); }
  void companion_note_overlay_state(const AppHandle&, std::string_view s) override {
    calls.add("companion-state:" + std::string(s));
  }
  void refresh_companion(const AppHandle&) override { calls.add("refresh"); }
  // Refuses a report for an operation that is no longer current and logs nothing. An "error:"
  // entry therefore also tells a test that the operation was still running at that moment.
  Status report_recording_error(const AppHandle& app, const OperationContext& context, const std::string& m) override {
    auto session = app.state<UserSession>();
    if (!session || !session->validate_operation_context(context))
      return Err(std::string("Recording is no longer current"));
    calls.add("error:" + m);
    return {};
  }
  std::optional<RecordingNotReady> check_recording_readiness(const AppHandle&) override { return not_ready; }
  CompanionHold hold_companion(const AppHandle&) override { return {.rehearsing = rehearsing}; }
  void companion_begin_transcript(const AppHandle&, const OperationContext&) override { calls.add("companion-begin"); }
  void companion_push_transcript_segment(const AppHandle&, const OperationContext&, std::uint32_t i,
                                         const std::string& t, bool final) override {
    // A final segment 0 with the text "beta" is logged as "segment:0:beta:final".
    calls.add("segment:" + std::to_string(i) + ":" + t + (final ? ":final" : ":preview"));
  }
  void companion_flag_preview_error(const AppHandle&, const OperationContext&) override { calls.add("preview-error"); }
  void companion_set_backlog_paused(const AppHandle&, const OperationContext&, bool f) override {
    calls.add(std::string("backlog:") + (f ? "on" : "off"));
  }
  void companion_finish_transcript(const AppHandle&, const OperationContext&, const std::string& t) override {
    calls.add("companion-finish:" + t);
  }
  void emit_recording_timer(const AppHandle& app, const ojson& payload) override {
    calls.add("timer:" + payload.dump());
    // The timer is also emitted as an event of the application, so a listener there receives the
    // same payload that is logged.
    app.emit("recording-timer", payload);
  }
};

// The paste as the dictation sees it, without a desktop to verify it: the text is written to the
// clipboard and the operation's paste keystroke is sent ("paste_sent_unverified"); a failed
// keystroke leaves the text on the clipboard ("clipboard_ready").
struct ClipboardPasteInsertion final : dictation::TextInsertion {
  // With false, a dictation treats the focused window as another program's.
  bool is_own_window_focused(const AppHandle&) override { return false; }
  Result<InsertionOutcome> paste_text_into_target(const std::string& text, const AppHandle& app,
                                                  const std::shared_ptr<UserSession>& session,
                                                  const OperationContext& context, bool) override {
    // The text must be on the clipboard before the keystroke, because the keystroke pastes
    // whatever is there.
    QH_TRY_STATUS(app.state<platform::Clipboard>()->write_text(text));
    if (auto sent = session->send_paste_for_operation(context); !sent) {
      // A stale operation is told apart by its exact error text and is passed on as an error.
      // Another failure of the keystroke counts as a result, since the text is already on the
      // clipboard.
      if (sent.error() == "Operation context is stale") return Err(sent.error());
      return InsertionOutcome::ClipboardReady;
    }
    return InsertionOutcome::PasteSentUnverified;
  }
  Status write_text_verified(const AppHandle& app, const std::string& text) override {
    return app.state<platform::Clipboard>()->write_text(text);
  }
};

// Scripted audio helpers: `speech(n, level)` and `silence(n)`.
inline std::vector<float> speech(std::size_t n, float level) {
  // The sign alternates, so the samples swing around zero while the peak is the level itself:
  // `speech(4, 0.5f)` gives 0.5, -0.5, 0.5, -0.5.
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (i % 2 == 0) ? level : -level;
  return v;
}
inline std::vector<float> silence(std::size_t n) { return std::vector<float>(n, 0.0f); }
inline std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The chunked manager is not part of the set-up: `manager` stays null until a test calls
// `make_manager`, which lets it pass its own options first. `feed` needs it.
class DictationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& a = sim.app();
    stores = std::make_shared<platform::FileKeyValueStores>(a.app_data_dir());
    a.manage<platform::KeyValueStores>(stores);
    keyboard = std::make_shared<platform::sim::SimKeyboard>();
    clipboard = std::make_shared<platform::sim::SimClipboard>();
    a.manage<platform::KeyboardSimulator>(keyboard);
    a.manage<platform::Clipboard>(clipboard);
    a.manage<TextClipboard>(std::make_shared<ClipboardText>(clipboard));
    // The session sends its paste through the same simulated keyboard that is registered above, so
    // a test finds the keystroke there whichever way it was sent.
    session = std::make_shared<UserSession>(std::make_shared<KeyboardPaste>(keyboard));
    a.manage<UserSession>(session);
    // Setting a user needs the ticket of a begun transition, so the order of these two calls
    // matters.
    auto ticket = session->begin_auth_transition();
    ASSERT_TRUE(ticket.has_value());
    ASSERT_TRUE(session->set_user(*ticket, "user-1").has_value());
    indicators = std::make_shared<CompanionWindowsLog>();
    a.manage<CompanionWindows>(indicators);
    recognizer = std::make_shared<ScriptedRecognizer>();
    a.manage<dictation::ChunkRecognizer>(recognizer);
    streaming = std::make_shared<managers::streaming::StreamingManager>(a);
    a.manage(streaming);
  }

  void TearDown() override {
    // Must come first: a recognition still held at a closed gate would not return by itself, and
    // shutting down the queue could then wait for it without end.
    recognizer->set_open(true);
    // Tests that never made a manager skip this part. The manager's pause callback points into
    // this fixture, so its work has to end before the fixture is destroyed.
    if (manager) {
      manager->set_shutting_down();
      manager->cancel_session(std::nullopt);
      manager->shutdown_queue();
    }
    sim.stop();
    sim.app().clear_state();
  }

  struct ClipboardText final : TextClipboard {
    explicit ClipboardText(std::shared_ptr<platform::Clipboard> c) : clipboard(std::move(c)) {}
    std::shared_ptr<platform::Clipboard> clipboard;
    Status write_text(const std::string& text) override { return clipboard->write_text(text); }
  };
  struct KeyboardPaste final : PasteKeystroke {
    explicit KeyboardPaste(std::shared_ptr<platform::KeyboardSimulator> k) : keyboard(std::move(k)) {}
    std::shared_ptr<platform::KeyboardSimulator> keyboard;
    Status send_paste_shortcut() override { return keyboard->paste(); }
  };

  // Creates the manager (registered) with the scripted detector, a private temp root and a
  // fixed elapsed time; it uses `own_recognizer` when given, else the registered scripted one.
  void make_manager(ct::ChunkedManagerOptions options = {},
                    std::shared_ptr<dictation::ChunkRecognizer> own_recognizer = nullptr) {
    // Each default is filled in only where the test left the option unset, so a test can replace
    // one part and keep the others.
    if (!options.detector_factory) {
      // The lambda holds its own reference to the counter. Every detector it creates shares that
      // counter, so the countdown runs on from one detector to the next.
      options.detector_factory =
          [fail = detector_fail_after](
              const std::filesystem::path&) -> Result<std::unique_ptr<audio_toolkit::vad::SileroModel>> {
        return std::unique_ptr<audio_toolkit::vad::SileroModel>(std::make_unique<ScriptedDetector>(fail));
      };
    }
    if (options.temp_root.empty()) options.temp_root = temp.path();
    if (!options.recording_elapsed) options.recording_elapsed = [] { return std::uint64_t(7); };
    if (!options.set_capture_paused) {
      options.set_capture_paused = [this](bool paused, const managers::audio::OperationToken& token) -> Status {
        // As the audio manager's: once the call has returned, no more audio arrives; the call
        // is logged then, so that a test that sees it knows the capture stands.
        if (paused) manager->pause_session(token);
        capture_calls.add(paused ? "pause" : "resume");
        return {};
      };
    }
    auto made = ct::ChunkedTranscriptionManager::create(sim.app(), std::move(own_recognizer), std::move(options));
    ASSERT_TRUE(made.has_value()) << made.error();
    manager = *made;
    sim.app().manage(manager);
    // Registered a second time under its interface, for code that looks up only the audio sink.
    sim.app().manage<managers::audio::ChunkedAudioSink>(manager);
  }

  OperationContext begin_operation() {
    auto context = session->begin_recording_operation(true);
    EXPECT_TRUE(context.has_value());
    return *context;
  }

  // Reads the stored settings, lets the caller alter them and writes all of them back, so values
  // the caller does not touch survive.
  void write_settings(const std::function<void(settings::AppSettings&)>& change) {
    auto s = settings::read_settings(sim.app());
    change(s);
    settings::write_settings(sim.app(), s);
  }

  // Feeds audio in batches of 480 samples as the microphone does.
  void feed(const OperationContext& context, const std::vector<float>& samples, std::size_t batch = 480) {
    // The last batch may be shorter: 1000 samples arrive as 480, 480 and 40. `batch` must be above
    // zero, or the loop would not advance. The answer of the manager is ignored, so a test has to
    // look elsewhere to learn that audio was refused.
    for (std::size_t off = 0; off < samples.size(); off += batch) {
      const auto end = std::min(samples.size(), off + batch);
      (void)manager->add_microphone_audio(std::vector<float>(samples.begin() + off, samples.begin() + end),
                                          context.operation_id);
    }
  }

  // Lists directories as well as files, so an empty result means that the temp root itself was
  // left empty. It sees nothing of a manager that was given another `temp_root`.
  std::vector<std::filesystem::path> files_left() const {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(temp.path())) out.push_back(e.path());
    return out;
  }

  // Members are destroyed in reverse order, so the application, declared first, outlives the
  // services and managers held below.
  SimApp sim;
  TempDir temp;
  std::shared_ptr<platform::FileKeyValueStores> stores;
  std::shared_ptr<platform::sim::SimKeyboard> keyboard;
  std::shared_ptr<platform::sim::SimClipboard> clipboard;
  std::shared_ptr<UserSession> session;
  std::shared_ptr<CompanionWindowsLog> indicators;
  std::shared_ptr<ScriptedRecognizer> recognizer;
  std::shared_ptr<managers::streaming::StreamingManager> streaming;
  std::shared_ptr<ct::ChunkedTranscriptionManager> manager;
  // At -1 the detector does not fail. A test stores n to let n more frames pass and make the next
  // one fail.
  std::shared_ptr<std::atomic<int>> detector_fail_after = std::make_shared<std::atomic<int>>(-1);
  CallLog capture_calls;
};

}  // namespace qh::test
