#include "dictation/ending.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "audio_toolkit/dictation_format.hpp"
#include "audio_toolkit/unicode.hpp"
#include "clipboard.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/user_session.hpp"
#include "platform/app_handle.hpp"
#include "ports/companion_windows.hpp"
#include "ports/settings_services.hpp"
#include "settings.hpp"

namespace qh::dictation {

// ---- The route ---------------------------------------------------------------------------------

Route choose_route(const RouteInputs& in) {
  const bool local = in.ai_scribe_enabled || in.privacy_mode_enabled || !in.has_token;
  if (!local) return in.cloud_route ? Route::Cloud : Route::Unavailable;
  if (!in.local_recognition) return Route::Unavailable;
  return in.system_audio_enabled && in.ai_scribe_enabled ? Route::LocalWithCallAudio : Route::Local;
}

// ---- The ending table --------------------------------------------------------------------------

namespace {

constexpr std::uint32_t of(std::initializer_list<ResultKind> kinds) {
  std::uint32_t mask = 0;
  for (auto kind : kinds) mask |= 1u << static_cast<unsigned>(kind);
  return mask;
}

constexpr std::uint32_t kAnyResult = ~0u;

struct Row {
  std::optional<Route> route;  // none: any route; Local also stands for LocalWithCallAudio
  std::uint32_t results;
  std::optional<StreamingMode> mode;
  std::optional<Window> window;
  Ending ending;
};

using enum ResultKind;
using RT = RealTimeEnd;
using SE = StreamEnd;
using N = Notice;
using F = Finish;
constexpr auto kAnyMode = std::nullopt;
constexpr auto kAnyWindow = std::nullopt;
constexpr auto kRealTime = StreamingMode::RealTime;
constexpr auto kWorkspace = Window::Workspace;

// The first row that matches decides. Ending: {final text, remember, streaming, real time, notice,
// workspace error, finish}.
constexpr std::array kEndings{
    // On this device.
    Row{Route::Local,
        of({Incomplete}),
        kAnyMode,
        kAnyWindow,
        {true, false, SE::Drop, RT::None, N::RecoveryNote, false, F::Recovery}},
    Row{Route::Local,
        of({Text}),
        kAnyMode,
        kWorkspace,
        {true, false, SE::Close, RT::None, N::None, false, F::WorkspaceTranscript}},
    Row{Route::Local,
        of({Failed}),
        kAnyMode,
        kWorkspace,
        {false, false, SE::Close, RT::None, N::WorkspaceFailed, true, F::HideOnly}},
    Row{Route::Local,
        of({Blank, Empty}),
        kAnyMode,
        kWorkspace,
        {true, false, SE::Close, RT::None, N::NoSpeech, true, F::HideOnly}},
    Row{Route::Local,
        of({NoAudio}),
        kAnyMode,
        kWorkspace,
        {false, false, SE::Close, RT::None, N::NoSpeech, true, F::HideOnly}},
    Row{Route::Local,
        of({NoAudio}),
        kRealTime,
        kAnyWindow,
        {false, false, SE::ReportStreamed, RT::HandOver, N::NoAudio, false, F::Close}},
    Row{Route::Local,
        of({NoAudio}),
        kAnyMode,
        kAnyWindow,
        {false, false, SE::ReportStreamed, RT::None, N::NoAudio, false, F::Close}},
    Row{Route::Local,
        of({Failed}),
        kRealTime,
        kAnyWindow,
        {false, false, SE::Close, RT::Cancel, N::RecognitionFailed, false, F::CloseUnavailable}},
    Row{Route::Local,
        of({Failed}),
        kAnyMode,
        kAnyWindow,
        {false, false, SE::Close, RT::None, N::RecognitionFailed, false, F::CloseUnavailable}},
    Row{Route::Local,
        of({Empty}),
        kRealTime,
        kAnyWindow,
        {true, false, SE::ReportFinal, RT::HandOverOrCancel, N::NoSpeech, false, F::Close}},
    Row{Route::Local,
        of({Empty}),
        kAnyMode,
        kAnyWindow,
        {true, false, SE::ReportFinal, RT::None, N::NoSpeech, false, F::Close}},
    Row{Route::Local,
        of({Text, Blank}),
        kRealTime,
        kAnyWindow,
        {true, false, SE::ReportFinal, RT::HandOverOrCancel, N::None, false, F::Leave}},
    Row{Route::Local,
        of({Text, Blank}),
        StreamingMode::Accumulating,
        kAnyWindow,
        {true, false, SE::ReportFinal, RT::None, N::None, false, F::Leave}},
    Row{Route::Local,
        of({Text, Blank}),
        kAnyMode,
        Window::NotePage,
        {true, false, SE::ReportFinal, RT::None, N::None, false, F::NotePage}},
    Row{Route::Local,
        of({Text, Blank}),
        kAnyMode,
        kAnyWindow,
        {true, false, SE::ReportFinal, RT::None, N::None, false, F::FormatAndPaste}},
    // A cloud clip.
    Row{Route::Cloud,
        of({ServiceFailed}),
        kAnyMode,
        kWorkspace,
        {false, false, SE::Untouched, RT::None, N::ServiceFailed, true, F::CloseUnavailable}},
    Row{Route::Cloud,
        of({ServiceFailed}),
        kAnyMode,
        kAnyWindow,
        {false, false, SE::Untouched, RT::None, N::ServiceFailed, false, F::CloseUnavailable}},
    Row{Route::Cloud,
        of({Text}),
        kAnyMode,
        kWorkspace,
        {true, false, SE::Untouched, RT::None, N::None, false, F::WorkspaceTranscript}},
    Row{Route::Cloud,
        of({Blank, Empty}),
        kAnyMode,
        kWorkspace,
        {false, false, SE::Untouched, RT::None, N::NoSpeech, true, F::HideOnly}},
    Row{Route::Cloud,
        of({Empty}),
        kAnyMode,
        kAnyWindow,
        {false, false, SE::Untouched, RT::None, N::NoSpeech, false, F::Close}},
    Row{Route::Cloud,
        of({Text, Blank}),
        kAnyMode,
        kAnyWindow,
        {true, false, SE::Untouched, RT::None, N::None, false, F::Paste}},
    // A cloud live session.
    Row{Route::CloudLive,
        of({Empty}),
        kAnyMode,
        kAnyWindow,
        {false, false, SE::Untouched, RT::None, N::NoSpeech, false, F::Close}},
    Row{Route::CloudLive,
        of({Inserted}),
        kAnyMode,
        kAnyWindow,
        {true, true, SE::Untouched, RT::None, N::None, false, F::ShowOutcome}},
    Row{Route::CloudLive,
        of({Text, Blank}),
        kAnyMode,
        kAnyWindow,
        {true, true, SE::Untouched, RT::None, N::None, false, F::PasteRest}},
    Row{Route::CloudLive,
        of({CopyOnly}),
        kAnyMode,
        kAnyWindow,
        {true, true, SE::Untouched, RT::None, N::None, false, F::CopyRest}},
    Row{Route::CloudLive,
        of({Interrupted}),
        kAnyMode,
        kWorkspace,
        {true, true, SE::Untouched, RT::None, N::Interrupted, true, F::CloseUnavailable}},
    Row{Route::CloudLive,
        of({Interrupted}),
        kAnyMode,
        kAnyWindow,
        {true, true, SE::Untouched, RT::None, N::Interrupted, false, F::CloseUnavailable}},
    Row{Route::CloudLive,
        of({ServiceFailed}),
        kAnyMode,
        kWorkspace,
        {false, false, SE::Untouched, RT::None, N::CloudFailed, true, F::CloseUnavailable}},
    Row{Route::CloudLive,
        of({ServiceFailed}),
        kAnyMode,
        kAnyWindow,
        {false, false, SE::Untouched, RT::None, N::CloudFailed, false, F::CloseUnavailable}},
    // Anything else ends quietly.
    Row{std::nullopt,
        kAnyResult,
        kAnyMode,
        kAnyWindow,
        {false, false, SE::Untouched, RT::None, N::None, false, F::Close}},
};

bool matches(const Row& row, Route route, ResultKind result, StreamingMode mode, Window window) {
  if (route == Route::LocalWithCallAudio) route = Route::Local;
  return (!row.route || *row.route == route) && (row.results & of({result})) != 0 && (!row.mode || *row.mode == mode) &&
         (!row.window || *row.window == window);
}

}  // namespace

ResultKind kind_of_text(std::string_view text) {
  if (text.empty()) return ResultKind::Empty;
  return audio_toolkit::unicode::trim_white_space(std::string(text)).empty() ? ResultKind::Blank : ResultKind::Text;
}

Window window_for(std::string_view binding_id, bool ai_scribe_enabled) {
  if (binding_id == "workspace") return Window::Workspace;
  return ai_scribe_enabled ? Window::NotePage : Window::Target;
}

Ending ending_for(Route route, ResultKind result, StreamingMode mode, Window window) {
  for (const auto& row : kEndings) {
    if (matches(row, route, result, mode, window)) return row.ending;
  }
  return kEndings.back().ending;
}

// ---- Running an ending -------------------------------------------------------------------------

namespace {

using managers::streaming::StreamingManager;
using managers::streaming::StreamingSessionSummary;

constexpr const char* kLogTarget = "dictation::ending";
constexpr const char* kNoSpeech = "No speech was detected. Check your microphone and try again.";
constexpr const char* kNoAudio = "No audio was captured. Check microphone access and your selected microphone.";
constexpr const char* kLocalFailed =
    "Couldn\u2019t transcribe this recording. Check your recording model and microphone in Settings.";
constexpr const char* kWorkspaceFailed = "Transcription failed. Please check your model and try again.";
constexpr const char* kRecoverySaved =
    "Some audio could not be transcribed. An incomplete transcript is saved in My notes on this device. Review its "
    "marked gaps before using it.";
constexpr const char* kRecoveryNotSaved =
    "Some audio could not be transcribed, and the recovery note could not be saved. Copy the transcript from Home "
    "before starting another recording.";
constexpr std::string_view kOfflinePending = "OFFLINE_PENDING:";

std::atomic<std::int64_t> g_delayed_finish_ms{30'000};

ojson with_context(const OperationContext& context, ojson data) {
  ojson payload = ojson::object();
  payload["context"] = to_json(context);
  payload["data"] = std::move(data);
  return payload;
}

void emit_workspace_transcript(const AppHandle& app, const OperationContext& context, const std::string& text) {
  ojson data = ojson::object();
  data["id"] = Uuid::new_v4().to_string();
  data["transcript"] = text;
  app.emit("workspace-transcript", with_context(context, std::move(data)));
}

void emit_workspace_error(const AppHandle& app, const OperationContext& context, const std::string& message) {
  ojson data = ojson::object();
  data["message"] = message;
  app.emit("workspace-recording-error", with_context(context, std::move(data)));
}

std::string format_for_delivery(const settings::AppSettings& s, const std::string& text) {
  auto formatter = audio_toolkit::build_dictation_formatter(s.dictation_macros, s.custom_words);
  (void)audio_toolkit::format_dictation(formatter, text);
  (void)audio_toolkit::finish_dictation_format(formatter);
  if (audio_toolkit::unicode::trim_white_space(formatter.output).empty()) return text;
  return formatter.output;
}

void show_outcome(const AppHandle& app, const OperationContext& context, InsertionOutcome outcome) {
  clipboard::show_outcome_on_overlay(app, outcome);
  release_paste_target(app, context);
}

void remember_last_note(const AppHandle& app, const OperationContext& context, const std::string& text) {
  if (auto cache = app.state<LastScribeCache>()) cache->set(context.user_id, text, std::nullopt);
}

// Tray idle and the operation complete: the last step of every finish.
void complete(const AppHandle& app, UserSession& session, const OperationContext& context) {
  companion_windows(app)->set_tray_state(app, TrayIconState::Idle);
  session.complete_operation(context);
}

void close(const AppHandle& app, UserSession& session, const OperationContext& context, bool unavailable) {
  release_paste_target(app, context);
  if (unavailable) {
    companion_windows(app)->set_overlay_state(app, "unavailable", std::nullopt);
  } else {
    companion_windows(app)->hide_overlay(app);
  }
  complete(app, session, context);
}

// One ending in progress: its steps run in order, each only while the operation is still current.
class EndingRun {
 public:
  EndingRun(const AppHandle& app, const std::string& binding_id, const OperationContext& context,
            const std::shared_ptr<UserSession>& session, const RouteResult& result)
      : app_(app), context_(context), session_(session), result_(result), windows_(companion_windows(app)) {
    const bool local = result.route == Route::Local || result.route == Route::LocalWithCallAudio;
    if (local) settings_ = settings::read_settings(app);
    ending_ = ending_for(result.route, result.kind, result.mode,
                         window_for(binding_id, settings_ && settings_->ai_scribe_enabled));
  }

  void run() {
    // A step answers true when the dictation has ended with it (the later steps do not run).
    using Step = bool (EndingRun::*)();
    static constexpr std::array<std::pair<std::string_view, Step>, 6> kSteps{{
        {"the streaming's end", &EndingRun::end_streaming},
        {"the final text", &EndingRun::show_text},
        {"the recovery note", &EndingRun::save_recovery_note},
        {"the notice", &EndingRun::show_notice},
        {"the real-time hand-over", &EndingRun::end_real_time},
        {"the finish", &EndingRun::finish},
    }};
    for (const auto& [name, step] : kSteps) {
      if (!still_current(*session_, context_, name) || (this->*step)()) return;
    }
  }

 private:
  bool end_streaming() {
    if (ending_.streaming == StreamEnd::Untouched) return false;
    auto streaming = app_.state<StreamingManager>();
    if (!streaming) return false;
    if (ending_.streaming == StreamEnd::Drop) {
      streaming->cancel_session_for(context_);
    } else {
      summary_ = streaming->finish_session(context_);
    }
    return false;
  }

  bool show_text() {
    if (ending_.final_text) windows_->companion_finish_transcript(app_, context_, result_.text);
    if (ending_.remember) remember_last_note(app_, context_, result_.text);
    return false;
  }

  bool save_recovery_note() {
    if (ending_.notice != Notice::RecoveryNote) return false;
    auto saved = session_->save_incomplete_transcript_for_operation(context_, app_, result_.text);
    if (saved) {
      recovery_id_ = std::to_string(*saved);
    } else {
      QH_ERROR(kLogTarget, "Could not save incomplete transcript: {}", saved.error());
    }
    return false;
  }

  std::string notice_text() {
    switch (ending_.notice) {
      case Notice::None:
        return {};
      case Notice::NoSpeech:
        return kNoSpeech;
      case Notice::NoAudio:
        QH_DEBUG(kLogTarget, "No samples retrieved from recording stop");
        return kNoAudio;
      case Notice::RecognitionFailed:
        QH_ERROR(kLogTarget, "Recording transcription failed: {}", result_.text);
        return kLocalFailed;
      case Notice::WorkspaceFailed:
        return kWorkspaceFailed;
      case Notice::RecoveryNote:
        if (!recovery_id_) return kRecoveryNotSaved;
        {
          ojson data = ojson::object();
          data["id"] = *recovery_id_;
          app_.emit("recording-recovery-saved", with_context(context_, std::move(data)));
        }
        return kRecoverySaved;
      case Notice::ServiceFailed: {
        if (!result_.text.starts_with(kOfflinePending)) return kCloudFailedMessage;
        app_.emit("dictation-offline-pending", nullptr);
        return held_dictation_notice(result_.text);
      }
      case Notice::CloudFailed:
        return kCloudFailedMessage;
      case Notice::Interrupted: {
        auto insertion = app_.state<TextInsertion>();
        const bool copied =
            insertion &&
            app_.run_on_main([&] { return insertion->write_text_verified(app_, result_.text).has_value(); },
                             std::chrono::seconds(5))
                .value_or(false);
        return copied ? kCloudInterruptedMessage : kCloudFailedMessage;
      }
    }
    return {};
  }

  bool show_notice() {
    if (ending_.notice == Notice::None) return false;
    const std::string message = notice_text();
    (void)windows_->report_recording_error(app_, context_, message);
    if (ending_.workspace_error) emit_workspace_error(app_, context_, message);
    return false;
  }

  // True when real-time streaming took the operation over (or cancelled it).
  bool end_real_time() {
    bool reported = false;
    if (summary_ && ending_.streaming == StreamEnd::ReportStreamed) {
      reported = managers::streaming::emit_streaming_session_complete(app_, *summary_, summary_->transcript);
    } else if (summary_ && ending_.streaming == StreamEnd::ReportFinal) {
      reported = managers::streaming::emit_streaming_session_complete(app_, *summary_, result_.text);
    }
    switch (ending_.real_time) {
      case RealTimeEnd::None:
        return false;
      case RealTimeEnd::HandOver:
        if (reported) spawn_operation_task(app_, session_, context_);
        return reported;
      case RealTimeEnd::HandOverOrCancel:
        if (!reported) break;
        spawn_operation_task(app_, session_, context_);
        return true;
      case RealTimeEnd::Cancel:
        break;
    }
    if (summary_) {
      ojson payload = ojson::object();
      payload["sessionId"] = summary_->session_id;
      app_.emit("streaming-session-cancelled", payload);
    }
    close(app_, *session_, context_, true);
    return true;
  }

  void push_to_note_page() {
    const std::string id = Uuid::new_v4().to_string();
    if (auto copied = session_->cache_and_copy_note_for_operation(context_, app_, result_.text); !copied) {
      if (!still_current(*session_, context_, "the note page's clipboard copy")) return;
      QH_ERROR(kLogTarget, "Could not preserve transcript on clipboard: {}", copied.error());
    }
    QH_DEBUG(kLogTarget, "Emitting quillharbor-push-transcript (id={}, len={})", id, result_.text.size());
    ojson payload = ojson::object();
    payload["context"] = to_json(context_);
    payload["id"] = id;
    payload["transcript"] = result_.text;
    app_.emit("quillharbor-push-transcript", payload);
  }

  void post_paste(std::string text, bool cloud) {
    app_.post_to_main([app = app_, context = context_, session = session_, cache = app_.state<LastScribeCache>(),
                       text = std::move(text),
                       cloud] { insert_transcript_on_main_thread(app, context, text, session, cache, cloud); });
  }

  void post_rest(bool copy_only) {
    app_.post_to_main([app = app_, context = context_, session = session_, text = result_.text, copy_only] {
      insert_live_fallback_on_main_thread(app, context, text, session, copy_only);
    });
  }

  bool finish() {
    deliver();
    return true;
  }

  void deliver() {
    switch (ending_.finish) {
      case Finish::Leave:
        return;
      case Finish::Close:
        return close(app_, *session_, context_, false);
      case Finish::CloseUnavailable:
        return close(app_, *session_, context_, true);
      case Finish::HideOnly:
        windows_->hide_overlay(app_);
        return complete(app_, *session_, context_);
      case Finish::Recovery:
        release_paste_target(app_, context_);
        session_->complete_operation(context_);
        windows_->set_tray_state(app_, TrayIconState::Idle);
        return windows_->refresh_companion(app_);
      case Finish::WorkspaceTranscript:
        return emit_workspace_transcript(app_, context_, result_.text);
      case Finish::NotePage:
        return push_to_note_page();
      case Finish::FormatAndPaste:
        return post_paste(format_for_delivery(settings_ ? *settings_ : settings::read_settings(app_), result_.text),
                          false);
      case Finish::Paste:
        return post_paste(result_.text, true);
      case Finish::ShowOutcome:
        show_outcome(app_, context_, result_.outcome);
        return complete(app_, *session_, context_);
      case Finish::PasteRest:
        return post_rest(false);
      case Finish::CopyRest:
        return post_rest(true);
    }
  }

  const AppHandle& app_;
  const OperationContext& context_;
  const std::shared_ptr<UserSession>& session_;
  const RouteResult& result_;
  std::shared_ptr<CompanionWindows> windows_;
  std::optional<settings::AppSettings> settings_;
  Ending ending_;
  std::optional<StreamingSessionSummary> summary_;
  std::optional<std::string> recovery_id_;
};

}  // namespace

void end_dictation(const AppHandle& app, const std::string& binding_id, const OperationContext& context,
                   const std::shared_ptr<UserSession>& session, const RouteResult& result) {
  if (!session) return;
  EndingRun(app, binding_id, context, session, result).run();
}

void release_paste_target(const AppHandle& app, const OperationContext& context) {
  if (auto targets = app.state<PasteTargets>()) targets->release_target_for_operation(context.operation_id);
}

Result<InsertionOutcome> paste_into_target(const AppHandle& app, const OperationContext& context,
                                           const std::string& text, const std::shared_ptr<UserSession>& session,
                                           bool keep_target) {
  if (auto insertion = app.state<TextInsertion>()) {
    return insertion->paste_text_into_target(text, app, session, context, keep_target);
  }
  return Err(std::string("Text insertion is unavailable"));
}

std::string held_dictation_notice(std::string_view error) {
  constexpr std::string_view kHeld = "Your recording is saved in memory to retry.";
  std::string_view cause = error.substr(std::min(error.size(), kOfflinePending.size()));
  cause = audio_toolkit::unicode::trim_white_space(cause);
  constexpr std::string_view kRefusals[] = {"dictate HTTP 400", "dictate HTTP 413"};
  if (std::ranges::any_of(kRefusals, [&](std::string_view refusal) { return cause.starts_with(refusal); })) {
    std::string_view status = cause.substr(std::string_view("dictate ").size());
    status = status.substr(0, status.find(": "));
    return fmt::format("Quillharbor Cloud did not accept this recording ({}). {}", status, kHeld);
  }
  if (cause.starts_with("invalid dictate response")) {
    return fmt::format("Quillharbor Cloud answered with something that is not a transcript. {}", kHeld);
  }
  return kCloudOfflineMessage;
}

void set_delayed_finish_delay(std::chrono::milliseconds delay) { g_delayed_finish_ms.store(delay.count()); }

void spawn_operation_task(const AppHandle& app, std::shared_ptr<UserSession> session, OperationContext context) {
  const auto delay = std::chrono::milliseconds(g_delayed_finish_ms.load());
  app.runtime().co_spawn([app, session, context, delay]() -> rt::asio::awaitable<void> {
    co_await rt::sleep_for(delay);
    if (still_current(session, context, "the delayed finish")) close(app, *session, context, false);
  });
}

// ---- Delivery on the main thread ---------------------------------------------------------------

namespace {

// How a paste ended: its outcome on the screen, or the failure told to the user.
void show_paste_result(const AppHandle& app, const OperationContext& context, const Result<InsertionOutcome>& outcome,
                       std::string_view what) {
  if (outcome) {
    show_outcome(app, context, *outcome);
    return;
  }
  QH_ERROR(kLogTarget, "{} failed: {}", what, outcome.error());
  (void)companion_windows(app)->report_recording_error(app, context, kInsertFailedMessage);
}

}  // namespace

void insert_transcript_on_main_thread(const AppHandle& app, const OperationContext& context, const std::string& text,
                                      const std::shared_ptr<UserSession>& session,
                                      const std::shared_ptr<LastScribeCache>& cache, bool cloud) {
  if (!still_current(session, context, "the paste")) return;
  auto outcome = paste_into_target(app, context, text, session, false);
  if (!still_current(session, context, "the paste's outcome")) return;
  if (cache) cache->set(context.user_id, text, std::nullopt);
  show_paste_result(app, context, outcome, cloud ? "Cloud paste insertion" : "Text insertion");
  complete(app, *session, context);
}

void insert_live_fallback_on_main_thread(const AppHandle& app, const OperationContext& context, const std::string& text,
                                         const std::shared_ptr<UserSession>& session, bool copy_only) {
  if (!still_current(session, context, "the live fallback")) return;
  if (copy_only) {
    auto insertion = app.state<TextInsertion>();
    Status written = insertion ? insertion->write_text_verified(app, text)
                               : Status(Err(std::string("Text insertion is unavailable")));
    if (written) {
      companion_windows(app)->show_copied_overlay(app);
      release_paste_target(app, context);
    } else {
      // The text did not reach the clipboard: say so instead of claiming it is there.
      QH_ERROR(kLogTarget, "Cloud live fallback insertion failed: {}", written.error());
      (void)companion_windows(app)->report_recording_error(app, context, kInsertFailedMessage);
    }
  } else {
    show_paste_result(app, context, paste_into_target(app, context, text, session, false),
                      "Cloud live fallback insertion");
  }
  complete(app, *session, context);
}

// ---- The cloud route's results -----------------------------------------------------------------

void deliver_live_result(const AppHandle& app, const OperationContext& context,
                         const std::shared_ptr<UserSession>& session, const LiveFinishResult& result) {
  RouteResult ended{Route::CloudLive, ResultKind::Text, result.text, StreamingMode::Disabled, result.outcome};
  if (result.text.empty()) {
    ended.kind = ResultKind::Empty;
  } else if (result.delivered) {
    ended.kind = ResultKind::Inserted;
  } else if (result.copy_only) {
    ended.kind = ResultKind::CopyOnly;
  }
  end_dictation(app, "", context, session, ended);
}

void deliver_cloud_clip(const AppHandle& app, const std::string& binding_id, const OperationContext& context,
                        const std::shared_ptr<UserSession>& session, const Result<std::string>& text) {
  if (!text) {
    QH_ERROR(kLogTarget, "Cloud Paste dictation failed: {}", text.error());
    end_dictation(app, binding_id, context, session, {Route::Cloud, ResultKind::ServiceFailed, text.error()});
    return;
  }
  end_dictation(app, binding_id, context, session, {Route::Cloud, kind_of_text(*text), *text});
}

void deliver_cloud_live_failure(const AppHandle& app, const std::string& binding_id, const OperationContext& context,
                                const std::shared_ptr<UserSession>& session, const std::string& error,
                                const std::string& text) {
  QH_ERROR(kLogTarget, "Cloud live dictation was cut short: {}", error);
  const bool some_text = kind_of_text(text) == ResultKind::Text;
  end_dictation(app, binding_id, context, session,
                {Route::CloudLive, some_text ? ResultKind::Interrupted : ResultKind::ServiceFailed, text});
}

}  // namespace qh::dictation
