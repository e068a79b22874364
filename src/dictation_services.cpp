/*
 * Supplies plain implementations of the three services a dictation depends on: indicators, text
 * insertion and recognition of speech windows. They work through application events, the tray
 * tooltip, the clipboard and the loaded local model. register_basic_dictation_services installs
 * each one where nothing is registered for its interface yet, so richer implementations have to be
 * registered before it runs. The indicator methods with empty bodies belong to displays that this
 * basic set does not have.
 */
#include "dictation_services.hpp"

#include <mutex>

#include "core/log.hpp"
#include "managers/user_session.hpp"
#include "platform/app_handle.hpp"
#include "platform/clipboard.hpp"
#include "platform/key_value_store.hpp"
#include "settings.hpp"

namespace qh::dictation {

namespace {

constexpr const char* kTarget = "dictation";

// Cuts `text` to at most `limit` characters (whole UTF-8 sequences).
std::string cut_characters(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so just the other bytes are counted. The
    // limit is tested when a further character begins: with limit 1, "éa" (C3 A9 61) counts one at
    // index 0, skips index 1 and is cut at index 2, which keeps both bytes of "é".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// Overlay, tray and companion as far as the dictation needs them: the overlay and timer events,
// the tray title, and the recording error of the current operation.
class BasicRecordingIndicators final : public RecordingIndicators {
 public:
  void set_tray_state(const AppHandle& app, TrayIconState state) override {
    // While recording, the tooltip belongs to set_tray_title, so that state leaves it alone; the
    // other states clear it.
    if (state != TrayIconState::Recording) (void)app.shell().tray().set_tooltip("");
  }
  void build_tray_menu(const AppHandle&, TrayIconState, const std::optional<std::string>&) override {}
  Status set_tray_title(const AppHandle& app, std::string_view title) override {
    return app.shell().tray().set_tooltip(title);
  }
  void set_overlay_state(const AppHandle& app, std::string_view state,
                         const std::optional<std::string>& session_id) override {
    ojson payload = ojson::object();
    // The key is left out when there is no session, rather than sent as null.
    if (session_id) payload["sessionId"] = *session_id;
    payload["state"] = std::string(state);
    app.emit("overlay-state-changed", payload);
    // The general event goes out in every case. The overlay window is told to show itself only
    // when the user has given the overlay a position.
    if (settings::read_settings(app).overlay_position != settings::OverlayPosition::None) {
      app.emit_to("recording_overlay", "show-overlay", payload);
    }
  }
  void show_copied_overlay(const AppHandle& app) override {
    app.emit("clipboard-ready", nullptr);
    ojson payload = ojson::object();
    payload["state"] = "copied";
    app.emit("overlay-state-changed", payload);
    if (settings::read_settings(app).overlay_position != settings::OverlayPosition::None) {
      app.emit_to("recording_overlay", "show-overlay", payload);
      app.emit_to("recording_overlay", "clipboard-ready", nullptr);
    }
  }
  void hide_overlay(const AppHandle& app) override {
    app.emit("hide-overlay", nullptr);
    app.emit_to("recording_overlay", "hide-overlay", nullptr);
  }
  void companion_note_overlay_state(const AppHandle&, std::string_view) override {}
  void refresh_companion(const AppHandle&) override {}
  Status report_recording_error(const AppHandle& app, const OperationContext& context,
                                const std::string& message) override {
    auto session = app.state<UserSession>();
    // An error that arrives after its operation has ended is refused, so it cannot put
    // "unavailable" over the state of a newer recording.
    if (!session || !session->validate_operation_context(context)) return Err(std::string("Recording is no longer current"));
    // The message text goes to the log, cut to 240 characters; the overlay receives just the state
    // name.
    QH_WARN(kTarget, "Recording error: {}", cut_characters(message, 240));
    set_overlay_state(app, "unavailable", std::nullopt);
    return {};
  }
  // Answers nothing when recording may start, otherwise the reason to show. The checks run from
  // the route that needs no local model to the ones that do.
  std::optional<NotReady> check_recording_readiness(const AppHandle& app) override {
    const auto s = settings::read_settings(app);
    auto session = app.state<UserSession>();
    // With both AI scribe and privacy mode off, an authentication token is enough, and no local
    // model is looked at.
    if (!s.ai_scribe_enabled && !s.privacy_mode_enabled && session && session->get_auth_token()) return std::nullopt;
    // A registered catalog decides alone: if it rejects the selected model, the later branches are
    // not tried, even when some model is already loaded.
    if (auto catalog = app.state<transcription::ModelCatalog>()) {
      auto info = catalog->get_model_info(s.selected_model);
      // The selected model must be known, downloaded and of an engine other than Uzu; failing one
      // of these leads to the "Preparing recording" answer.
      if (info && info->is_downloaded && info->engine_type != transcription::EngineType::Uzu) return std::nullopt;
    } else if (app.state<transcription::TranscriptionManager>()) {
      // Without a model catalog the loaded local model decides.
      if (app.state<transcription::TranscriptionManager>()->is_model_loaded()) return std::nullopt;
    } else if (app.state<ChunkRecognizer>()) {
      // With neither a catalog nor a transcription manager, a registered recognizer counts as
      // ready, since it has no load state to ask for here.
      return std::nullopt;
    }
    return NotReady{"Preparing recording. Open Quillharbor to check progress.", false};
  }
  bool is_rehearsing(const AppHandle&) override { return false; }
  void companion_begin_transcript(const AppHandle&, const OperationContext&) override {}
  void companion_push_transcript_segment(const AppHandle&, const OperationContext&, std::uint32_t, const std::string&,
                                         bool) override {}
  void companion_flag_preview_error(const AppHandle&, const OperationContext&) override {}
  void companion_set_backlog_paused(const AppHandle&, const OperationContext&, bool) override {}
  void companion_finish_transcript(const AppHandle&, const OperationContext&, const std::string&) override {}
  void emit_recording_timer(const AppHandle& app, const ojson& payload) override {
    app.emit("recording-timer", payload);
    app.emit_to("recording_overlay", "recording-timer", payload);
  }
};

// Paste through the clipboard and the paste keystroke, without a way to confirm the change.
class BasicTextInsertion final : public TextInsertion {
 public:
  bool is_own_window_focused(const AppHandle&) override { return false; }
  Result<InsertionOutcome> paste_text_into_target(const std::string& text, const AppHandle& app,
                                                  const std::shared_ptr<UserSession>& session,
                                                  const OperationContext& context, bool) override {
    auto clipboard = app.state<platform::Clipboard>();
    if (!clipboard) return Err(std::string("Clipboard unavailable"));
    // The text is written before the keystroke is sent, because the keystroke pastes whatever the
    // clipboard holds. From here on, a failed paste still leaves the user with the text.
    if (auto written = clipboard->write_text(text); !written) {
      return Err("Failed to copy text: " + written.error());
    }
    if (!session) return InsertionOutcome::ClipboardReady;
    if (auto sent = session->send_paste_for_operation(context); !sent) {
      // A stale context is passed on as an error so that the caller sees the operation has ended.
      // Other keystroke failures count as a usable result, because the text can be pasted by hand.
      if (sent.error() == "Operation context is stale") return Err(sent.error());
      QH_WARN(kTarget, "Paste keystroke failed, the text stays on the clipboard: {}", sent.error());
      return InsertionOutcome::ClipboardReady;
    }
    // The keystroke went out, but nothing here reads the target back, so the outcome claims no
    // more than that.
    return InsertionOutcome::PasteSentUnverified;
  }
  Status write_text_verified(const AppHandle& app, const std::string& text) override {
    auto clipboard = app.state<platform::Clipboard>();
    if (!clipboard) return Err(std::string("Clipboard unavailable"));
    QH_TRY_STATUS(clipboard->write_text(text));
    auto back = clipboard->read_text();
    if (!back) return Err(back.error());
    // A successful read can still hold no text, so the inner optional is tested before the
    // comparison. The match must be exact.
    if (!*back || **back != text) return Err(std::string("The clipboard did not keep the text"));
    return {};
  }
};

// Recognition of speech windows by the loaded local model.
class TranscriptionManagerRecognizer final : public ChunkRecognizer {
 public:
  TranscriptionManagerRecognizer(std::weak_ptr<transcription::TranscriptionManager> manager,
                                 settings::SettingsStoreAccess store)
      : manager_(std::move(manager)), store_(std::move(store)) {}
  transcription::RecognitionOptions recognition_options() override {
    // The settings are read on each call, so a changed model, language or word list applies from
    // the next request for options.
    const auto s = settings::read_settings(store_);
    transcription::TranscriptionSettings t;
    t.selected_model = s.selected_model;
    t.selected_language = s.selected_language;
    t.translate_to_english = s.translate_to_english;
    t.custom_words = s.custom_words;
    t.medical_specialty = s.medical_specialty;
    return transcription::recognition_options(t);
  }
  Result<std::optional<std::string>> transcribe(std::vector<float> samples,
                                                const transcription::RecognitionOptions& options, bool may_unload,
                                                const std::function<bool()>& still_wanted) override {
    // The weak reference does not keep the manager alive between windows. Locking it holds the
    // manager for the length of this call, and a manager that is gone gives an error.
    auto manager = manager_.lock();
    if (!manager) return Err(std::string("Speech recognition is unavailable"));
    return manager->transcribe(std::move(samples), options, may_unload, still_wanted);
  }

 private:
  std::weak_ptr<transcription::TranscriptionManager> manager_;
  settings::SettingsStoreAccess store_;
};

}  // namespace

std::string_view outcome_name(InsertionOutcome outcome) {
  switch (outcome) {
    case InsertionOutcome::PastedVerified:
      return "pasted_verified";
    case InsertionOutcome::PasteSentUnverified:
      return "paste_sent_unverified";
    case InsertionOutcome::ClipboardReady:
      // Leaves the switch for the shared return below, which also answers for a value outside the
      // enumeration.
      break;
  }
  return "clipboard_ready";
}

std::shared_ptr<ChunkRecognizer> make_transcription_recognizer(
    const AppHandle& app, std::shared_ptr<transcription::TranscriptionManager> manager) {
  settings::SettingsStoreAccess store{app.state<platform::KeyValueStores>(), app.app_data_dir()};
  return std::make_shared<TranscriptionManagerRecognizer>(manager, store);
}

void register_basic_dictation_services(const AppHandle& app) {
  if (!app.state<RecordingIndicators>()) app.manage<RecordingIndicators>(std::make_shared<BasicRecordingIndicators>());
  if (!app.state<TextInsertion>()) app.manage<TextInsertion>(std::make_shared<BasicTextInsertion>());
  // A recognizer is added only if a transcription manager is registered by now; registering one
  // later does not create it.
  if (!app.state<ChunkRecognizer>()) {
    if (auto manager = app.state<transcription::TranscriptionManager>()) {
      app.manage<ChunkRecognizer>(make_transcription_recognizer(app, manager));
    }
  }
}

}  // namespace qh::dictation
