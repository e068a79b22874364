/*
 * Joins the overlay, tray and companion modules to the rest of the program in both directions.
 * Outward, one stateless adapter forwards window, tray and transcript calls to those modules.
 * Inward, small views give the companion access to the recording, model and cloud managers; they
 * keep only the application handle, find the manager at each call and answer with a fallback when
 * none is registered. Each adapter is registered under its interface type, and that is the type by
 * which it must be looked up.
 */
#include "wiring/overlay_adapters.hpp"

#include "companion.hpp"
#include "emr_bridge.hpp"
#include "managers/audio.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/model.hpp"
#include "overlay.hpp"
#include "overlay_geometry.hpp"
#include "platform/app_handle.hpp"
#include "ports/companion_windows.hpp"
#include "tray.hpp"

namespace qh::overlay {

namespace {

// The recording manager as the companion sees it; looked up at each call, so the manager may be
// created after this adapter is registered.
class AudioRecordingView final : public companion::CompanionRecording {
 public:
  explicit AudioRecordingView(AppHandle app) : app_(std::move(app)) {}
  bool is_recording() override {
    return with([](auto& m) { return m.is_recording(); }, false);
  }
  bool is_paused() override {
    return with([](auto& m) { return m.is_paused(); }, false);
  }
  // The fallback here is an error and not a neutral value, so a pause request without a manager
  // cannot pass for a success.
  Status set_capture_paused(bool paused, const Uuid& token) override {
    return with([&](auto& m) { return m.set_capture_paused(paused, token); }, Status(Err("No visit is recording.")));
  }
  std::uint64_t recording_elapsed_seconds() override {
    return with(
        [](auto& m) {
          // Whole seconds, cut toward zero: 59.9 s gives 59. The unsigned cast relies on the
          // elapsed time not being negative.
          return static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(m.recording_elapsed()).count());
        },
        std::uint64_t{0});
  }
  bool is_call_audio_live() override {
    return with([](auto& m) { return m.is_call_audio_live(); }, false);
  }
  // An empty answer has two meanings that the caller cannot tell apart: no manager is registered,
  // or the manager reports no error.
  std::optional<std::string> capture_error() override {
    return with([](auto& m) { return m.capture_error(); }, std::optional<std::string>());
  }
  std::optional<std::string> microphone_name() override {
    return with([](auto& m) { return m.microphone_name(); }, std::optional<std::string>());
  }
  std::optional<std::string> active_binding_id() override {
    return with([](auto& m) { return m.active_binding_id(); }, std::optional<std::string>());
  }
  // Does not use `with`, which has to return a value. Without a manager the call does nothing.
  void stop_any_mic_preview() override {
    if (auto m = app_.state<managers::audio::AudioRecordingManager>()) m->stop_any_mic_preview();
  }

 private:
  // Runs `f` on the registered manager, or returns the fallback. R is deduced from the fallback
  // alone and the result of `f` is converted to it, so callers must spell the type out: a plain 0
  // in place of std::uint64_t{0} would make the elapsed time an int.
  template <class F, class R>
  R with(F&& f, R fallback) {
    // Held in a local so that the manager stays alive while `f` runs.
    auto manager = app_.state<managers::audio::AudioRecordingManager>();
    return manager ? f(*manager) : fallback;
  }
  AppHandle app_;
};

// The speech model catalog as the readiness test sees it; looked up at each call.
class ModelCatalogView final : public companion::CompanionModelCatalog {
 public:
  explicit ModelCatalogView(AppHandle app) : app_(std::move(app)) {}
  // No value means either that no model manager is registered or that it has no entry for this id.
  std::optional<companion::CatalogModel> model_info(const std::string& model_id) override {
    auto models = app_.state<ModelManager>();
    if (!models) return std::nullopt;
    auto info = models->get_model_info(model_id);
    if (!info) return std::nullopt;
    // Only the two facts the companion needs are taken over, with the engine's name as an owned
    // string, so the result does not depend on the catalog entry's lifetime.
    return companion::CatalogModel{info->is_downloaded, std::string(model::engine_name(info->engine_type))};
  }

 private:
  AppHandle app_;
};

// Cloud dictation as the companion's snapshot sees it: whether the dictation is a command on
// selected text, and whether the user's last cleaned dictation can still be swapped for its raw
// text. Looked up at each call; without the manager both are false.
class CloudDictationView final : public companion::CompanionCloud {
 public:
  explicit CloudDictationView(AppHandle app) : app_(std::move(app)) {}
  bool has_selected_text_context() override {
    auto cloud = app_.state<cloud_dictation::CloudDictationManager>();
    return cloud && cloud->has_selected_text_context();
  }
  // The optional user id is passed on unchanged, so an absent one is for the manager to judge.
  bool has_recent_dictation_for_user(const std::optional<std::string>& user_id) override {
    auto cloud = app_.state<cloud_dictation::CloudDictationManager>();
    return cloud && cloud->has_recent_dictation_for_user(user_id);
  }

 private:
  AppHandle app_;
};

// The overlay's controls panel as Smart Push sees it: collapsed (on the main thread) before the
// main window takes over; a failure to collapse is ignored.
class ControlsPanel final : public OverlayControls {
 public:
  explicit ControlsPanel(AppHandle app) : app_(std::move(app)) {}
  void collapse_controls() override { (void)overlay_geometry::set_controls_expanded(app_, false, std::nullopt); }

 private:
  AppHandle app_;
};

// The overlay, tray and companion modules as every other subsystem reaches them.
class CompanionWindowsAdapter final : public CompanionWindows {
 public:
  void set_overlay_state(const AppHandle& app, std::string_view state,
                         const std::optional<std::string>& session_id) override {
    // The namespace qualifier is needed here and in the other forwards of the same name: inside
    // the class, the bare name would find this member function first, and the call would recurse
    // without end.
    overlay::set_overlay_state(app, state, session_id);
  }
  void show_copied_overlay(const AppHandle& app) override { overlay::show_copied_overlay(app); }
  void hide_overlay(const AppHandle& app) override { overlay::hide_overlay(app); }
  void update_overlay_position(const AppHandle& app) override { overlay::update_overlay_position(app); }
  void follow_overlay_move(const AppHandle& app, double x, double y) override {
    // Window events carry the position as doubles while the geometry module takes integers, so x
    // and y are each converted here.
    overlay_geometry::follow_overlay_move(app, overlay_geometry::round_i32(x), overlay_geometry::round_i32(y));
  }
  void emit_recording_timer(const AppHandle& app, const ojson& payload) override {
    overlay::emit_recording_timer(app, payload);
  }

  void set_tray_state(const AppHandle& app, TrayIconState state) override { tray::set_tray_state(app, state); }
  void build_tray_menu(const AppHandle& app, TrayIconState state, const std::optional<std::string>& timer) override {
    tray::build_tray_menu(app, state, timer);
  }
  Status set_tray_title(const AppHandle& app, std::string_view title) override {
    // Goes straight to the shell's tray and not through the tray module, and returns the shell's
    // status so the caller can see a failure.
    return app.shell().tray().set_title(std::string(title));
  }

  void refresh_companion(const AppHandle& app) override { companion::refresh_companion(app); }
  void companion_note_overlay_state(const AppHandle& app, std::string_view state) override {
    companion::companion_note_overlay_state(app, state);
  }
  Status report_recording_error(const AppHandle& app, const OperationContext& context,
                                const std::string& message) override {
    return companion::report_recording_error(app, context, message);
  }
  std::optional<RecordingNotReady> check_recording_readiness(const AppHandle& app) override {
    auto failure = companion::check_recording_readiness(app);
    // No failure means that recording may start. Otherwise the companion's result is copied field
    // by field into the port's own type, which keeps callers independent of the companion's
    // header.
    if (!failure) return std::nullopt;
    return RecordingNotReady{failure->message, failure->needs_permissions};
  }
  CompanionHold hold_companion(const AppHandle& app) override {
    auto state = app.state<companion::CompanionState>();
    // Without a registered companion state the caller gets an empty hold, which locks nothing.
    if (!state) return {};
    // The lock is taken before the flag is read and then travels out inside the returned hold, so
    // the caller goes on holding it until the hold is destroyed. Keep the hold short-lived, since
    // other users of the same lock have to wait for it.
    CompanionHold hold{state->lock()};
    hold.rehearsing = state->rehearsing;
    return hold;
  }
  Status pause_visit(const AppHandle& app, bool paused) override {
    // The port's call has no counterpart for the companion's third argument, so it is passed as
    // absent.
    return companion::pause_visit(app, paused, std::nullopt);
  }
  void handle_companion_menu_event(const AppHandle& app, std::string_view id) override {
    companion::handle_companion_menu_event(app, id);
  }

  void companion_begin_transcript(const AppHandle& app, const OperationContext& context) override {
    companion::companion_begin_transcript(app, context);
  }
  void companion_push_transcript_segment(const AppHandle& app, const OperationContext& context, std::uint32_t index,
                                         const std::string& text, bool final) override {
    companion::companion_push_transcript_segment(app, context, index, text, final);
  }
  void companion_flag_preview_error(const AppHandle& app, const OperationContext& context) override {
    companion::companion_flag_preview_error(app, context);
  }
  void companion_set_backlog_paused(const AppHandle& app, const OperationContext& context, bool flag) override {
    companion::companion_set_backlog_paused(app, context, flag);
  }
  void companion_finish_transcript(const AppHandle& app, const OperationContext& context,
                                   const std::string& text) override {
    companion::companion_finish_transcript(app, context, text);
  }
  void companion_clear_transcript(const AppHandle& app) override { companion::companion_clear_transcript(app); }
};

}  // namespace

void register_overlay_adapters(const AppHandle& app) {
  // The type in angle brackets is the lookup key. Without it the object would be filed under the
  // adapter class, which lies in an unnamed namespace and cannot be named from other files.
  app.manage<CompanionWindows>(std::make_shared<CompanionWindowsAdapter>());
  // Constructing this view and the three below only stores the handle, so this step does not need
  // the managers to exist yet.
  app.manage<companion::CompanionRecording>(std::make_shared<AudioRecordingView>(app));
  app.manage<companion::CompanionModelCatalog>(std::make_shared<ModelCatalogView>(app));
  app.manage<companion::CompanionCloud>(std::make_shared<CloudDictationView>(app));
  app.manage<OverlayControls>(std::make_shared<ControlsPanel>(app));
}

}  // namespace qh::overlay
