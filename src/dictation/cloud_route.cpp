#include "dictation/cloud_route.hpp"

#include "audio_toolkit/dictation_format.hpp"
#include "clipboard.hpp"
#include "commands/dispatcher.hpp"
#include "core/log.hpp"
#include "dictation/ending.hpp"
#include "managers/cloud_dictation_text.hpp"
#include "managers/cloud_live.hpp"
#include "managers/user_session.hpp"
#include "platform/accessibility.hpp"
#include "platform/app_handle.hpp"
#include "ports/settings_services.hpp"
#include "settings.hpp"

namespace qh::cloud_dictation {

namespace {

constexpr std::string_view kLogTarget = "dictation::cloud_route";

std::optional<std::string> field_kind_of(platform::ControlKind kind) {
  switch (kind) {
    case platform::ControlKind::ComboBox:
      return "input";
    case platform::ControlKind::Edit:
    case platform::ControlKind::Document:
      return "textarea";
    default:
      return std::nullopt;
  }
}

class CloudRoute final : public dictation::CloudDictationRoute {
 public:
  CloudRoute(std::shared_ptr<CloudDictationManager> manager, std::shared_ptr<CloudHttp> http)
      : manager_(std::move(manager)), http_(std::move(http)) {}

  Status start(const AppHandle& app, const std::string& binding_id, bool attempted, const std::string& token) override {
    const auto s = settings::read_settings(app);
    if (s.streaming_mode_enabled && binding_id != "workspace") return start_live(app, token, s);
    DictationContext context;
    if (attempted) {
      if (auto desktop = app.state<platform::AccessibleDesktop>()) context = capture_dictation_context(*desktop);
    }
    manager_->begin_clip_capture(std::move(context));
    return {};
  }

  bool finish(const AppHandle& app, const std::string& binding_id, const OperationContext& context,
              const std::shared_ptr<UserSession>& session) override {
    if (manager_->is_live_active()) {
      auto taken = manager_->take_live_session();
      if (!taken) return false;
      auto fallback_clip = std::move(taken->fallback_clip);
      TakenLiveSession live(std::move(*taken), http_);
      auto result = dictation::finish_live_session(live, dictation::main_thread_paste(app, session, context));
      if (!live.connected()) {
        // The live session never started: the recording goes the clip route instead (and is held
        // for a retry when the cloud cannot be reached).
        live.abort();
        QH_WARN(kLogTarget, "Cloud live dictation could not start ({}); sending the recording as a clip",
                live.failure().value_or("no connection"));
        return finish_clip(app, binding_id, context, session, std::move(fallback_clip), DictationContext{});
      }
      if (live.failure()) {
        dictation::deliver_cloud_live_failure(app, binding_id, context, session, *live.failure(), result.text);
      } else {
        dictation::deliver_live_result(app, context, session, result);
      }
      return true;
    }
    auto clip = manager_->take_clip();
    if (!clip) return false;
    return finish_clip(app, binding_id, context, session, std::move(clip->first), std::move(clip->second));
  }

  void cancel_session() override { manager_->cancel_session(); }

 private:
  bool finish_clip(const AppHandle& app, const std::string& binding_id, const OperationContext& context,
                   const std::shared_ptr<UserSession>& session, std::vector<float> samples,
                   DictationContext dictation_context) {
    const auto token = session->get_auth_token();
    if (!token) return false;
    const auto s = settings::read_settings(app);
    ClipRequest request;
    request.token = *token;
    request.user_id = context.user_id;
    request.samples = std::move(samples);
    request.context = std::move(dictation_context);
    request.language = s.selected_language;
    request.mode = s.dictation_mode;
    request.macros = s.dictation_macros;
    request.custom_words = s.custom_words;
    auto result = transcribe_clip(*http_, *manager_, request);
    if (!result) {
      dictation::deliver_cloud_clip(app, binding_id, context, session, Err(result.error()));
      return true;
    }
    if (still_current(session, context, "remembering the cleaned dictation") && result->cleaned &&
        !result->text.empty() && result->text != result->raw_text) {
      manager_->remember_last_dictation(context.user_id, result->text, result->raw_text);
    }
    dictation::deliver_cloud_clip(app, binding_id, context, session, result->text);
    return true;
  }

  Status start_live(const AppHandle& app, const std::string& token, const settings::AppSettings& s) {
    auto session = app.state<UserSession>();
    auto operation = session ? session->current_operation() : std::nullopt;
    if (!operation) return Err(std::string("No recording operation"));
    LiveTarget target;
    std::optional<std::uint32_t> target_process;
    if (auto desktop = app.state<platform::AccessibleDesktop>()) {
      target.own_process = desktop->current_process_id();
      target.foreground_process = [desktop]() -> std::uint32_t {
        const auto window = desktop->foreground_window();
        return window == 0 ? 0 : desktop->window_process(window);
      };
      const std::uint32_t front = target.foreground_process();
      if (front != 0 && front != target.own_process) target_process = front;
    }
    target.type = typing_posted_to_main_and_awaited(app, session, *operation);
    auto task = std::make_shared<LiveTask>(std::make_shared<LiveTranscriptState>(std::move(target), target_process));
    auto audio = std::make_shared<Channel<AudioChunk>>();
    LiveInputs inputs{s.dictation_macros, s.custom_words, s.selected_language, token,
                      std::string(settings::normalize_dictation_mode(s.dictation_mode))};
    LiveSession live;
    live.language = inputs.language;
    live.mode = inputs.mode;
    live.custom_words = inputs.custom_words;
    live.token = token;
    live.audio = audio;
    live.task = task;
    live.abort = [task] { task->abort(); };
    manager_->start_live(std::move(live));
    app.runtime().spawn_blocking([http = http_, inputs = std::move(inputs), audio, task]() mutable {
      run_live_session(*http, std::move(inputs), audio, task);
    });
    return {};
  }

  // Typing on the main thread, withdrawn when it has not started within the limit, so that a late
  // job never types text that streaming then types again.
  static std::function<bool(const std::string&, std::chrono::milliseconds)> typing_posted_to_main_and_awaited(
      const AppHandle& app, std::shared_ptr<UserSession> session, OperationContext context) {
    return [app, session, context](const std::string& text, std::chrono::milliseconds limit) {
      auto claim = std::make_shared<std::atomic<bool>>(false);
      auto [tx, rx] = oneshot<bool>();
      auto sender = std::make_shared<OneShotSender<bool>>(std::move(tx));
      app.post_to_main([app, session, context, text, claim, sender] {
        if (claim->exchange(true)) return;
        sender->send(clipboard::type_text(text, app, *session, context).has_value());
      });
      if (auto answer = rx.wait_for(limit)) return *answer;
      if (!claim->exchange(true)) return false;  // withdrawn: nothing was typed
      auto late = rx.wait_for(std::chrono::seconds(10));
      return late && *late;
    };
  }

  std::shared_ptr<CloudDictationManager> manager_;
  std::shared_ptr<CloudHttp> http_;
};

}  // namespace

DictationContext capture_dictation_context(platform::AccessibleDesktop& desktop) {
  DictationContext context;
  const auto window = desktop.foreground_window();
  if (window == 0) return context;
  const std::uint32_t pid = desktop.window_process(window);
  if (pid == 0 || pid == desktop.current_process_id()) return context;
  context.process_id = pid;
  if (auto path = desktop.process_image_path(pid)) {
    context.app_name = header_value_limited(file_stem(*path), kAppNameLimit);
  }
  auto element = desktop.focused_element();
  if (!element) return context;
  if (element->is_password().value_or(false)) return context;
  context.field_kind = field_kind_of(element->control_kind());
  // The text interface: the selection and the text before it, each read only as far as the
  // headers carry it.
  if (auto around = element->text_around_caret(kSelectedTextLimit, kBeforeCursorLimit)) {
    if (around->selected && !is_blank(*around->selected)) context.selected_text = std::move(around->selected);
    if (around->before) context.before_cursor = before_cursor_tail(*around->before);
  }
  if (context.before_cursor || !element->has_value()) return context;
  // The value alone: the caret is taken to be at the end of the field, unless a selection was
  // read (the text before it is then unknown).
  auto value = element->value();
  if (!value || is_blank(*value)) return context;
  if (!context.selected_text) context.before_cursor = before_cursor_tail(*value);
  return context;
}

Result<std::string> retry_pending_dictation(const AppHandle& app, CloudDictationManager& cloud,
                                            const UserSession& session) {
  const auto token = session.get_auth_token();
  const auto user = session.get_current_user();
  if (!token || !user) return Err(std::string("Not signed in."));
  const auto s = settings::read_settings(app);
  auto held = cloud.copy_pending(*user);
  if (!held) return Err(std::string("No saved recording to retry."));
  const std::string mode(settings::normalize_dictation_mode(held->mode));
  auto http = cloud_http_for(app);
  auto uploaded = dictate_upload(*http, *token, held->wav, held->language, mode, held->context);
  if (!uploaded) return Err(uploaded.error().text);
  cloud.discard_pending_clip(held->id);
  std::string text;
  if (mode == "raw") {
    text = trimmed(uploaded->raw_text);
  } else if (uploaded->cleaned) {
    text = trimmed(audio_toolkit::apply_user_macros(uploaded->text, s.dictation_macros));
  } else {
    text =
        finish_recognised_text(*http, *token, uploaded->text, s.dictation_macros, s.custom_words, held->language).text;
  }
  if (!text.empty()) {
    if (auto clipboard = app.state<settings::VerifiedClipboard>()) (void)clipboard->write_text_verified(text);
  }
  return text;
}

std::shared_ptr<CloudHttp> cloud_http_for(const AppHandle& app) {
  if (auto http = app.state<CloudHttp>()) return http;
  auto registered = app.state<CloudEndpoints>();
  return std::make_shared<CloudHttp>(registered ? *registered : CloudEndpoints::from_build());
}

void register_cloud_route(const AppHandle& app) {
  auto manager = app.state<CloudDictationManager>();
  if (!manager) return;
  auto http = cloud_http_for(app);
  app.manage<CloudHttp>(http);
  app.manage<dictation::CloudDictationRoute>(std::make_shared<CloudRoute>(manager, http));
}

}  // namespace qh::cloud_dictation
