/*
 * Answers the page's questions about models and carries out downloads, choices and deletions.
 * Handlers fetch the shared managers through the call, read their arguments, and turn the first
 * failure into the command's error text. Downloading, choosing and deleting need a signed-in user;
 * the questions and the cancelling of a download do not. The chosen model lives in the settings
 * while the loaded one lives in the transcription manager, and `set_active_model` and
 * `delete_model` change both under the model manager's choice lock.
 */
#include "commands/models.hpp"

#include "../settings.hpp"
#include "managers/model.hpp"
#include "managers/transcription.hpp"
#include "ports/current_user.hpp"
#include "ports/settings_services.hpp"
#include "rate_limiter.hpp"

namespace qh::commands {
namespace {

using transcription::TranscriptionManager;

// Shared by both helpers below, so the page gets the same text whichever of them refuses.
constexpr const char* kSignedOut = "Authentication required: No user logged in";

// Gives the user itself, which `download_model` needs as the key of its rate limit;
// `require_signed_in` is for commands that only need to know that there is one.
Result<std::string> signed_in(const CurrentUserProvider& session) {
  auto user = session.get_current_user();
  if (!user) return Err(kSignedOut);
  return *user;
}

Status require_signed_in(const CurrentUserProvider& session) {
  if (!session.get_current_user()) return Err(kSignedOut);
  return {};
}

// The text as valid UTF-8: what cannot be read becomes U+FFFD.
std::string lossy_utf8(const std::string& text) {
  // The default `dump` throws on invalid UTF-8; the `replace` handler writes U+FFFD instead, and
  // parsing the result removes the JSON quotes and escapes again. The bytes 41 FF 42 thus come
  // back as "A", U+FFFD, "B".
  return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// True when one speech model (not a local language model) is complete on disk.
bool any_speech_model(const ModelManager& manager) {
  for (const auto& info : manager.get_available_models()) {
    if (info.is_downloaded && info.engine_type != model::EngineType::Uzu) return true;
  }
  return false;
}

// The limit is kept per user, so the user must be known before the limiter is asked. A call
// without a readable id or without a signed-in user ends before that point.
CommandResult download_model(Call& c) {
  auto manager = QH_TRY(c.state<ModelManager>("modelManager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto id = QH_TRY(c.arg<std::string>("modelId"));
  const auto user = QH_TRY(signed_in(*session));
  QH_TRY_STATUS(rate_limiter::MODEL_DOWNLOAD_LIMITER().check(user));
  QH_TRY_STATUS(manager->download_model(id));
  return nullptr;
}

CommandResult get_available_models(Call& c) {
  auto manager = QH_TRY(c.state<ModelManager>("modelManager"));
  ojson list = ojson::array();
  for (const auto& info : manager->get_available_models()) list.push_back(model::to_json(info));
  return list;
}

// An unknown id is answered with null and not with an error, unlike `get_model_path`, which passes
// the manager's error on.
CommandResult get_model_info(Call& c) {
  auto manager = QH_TRY(c.state<ModelManager>("modelManager"));
  const auto id = QH_TRY(c.arg<std::string>("modelId"));
  const auto info = manager->get_model_info(id);
  if (!info) return nullptr;
  return model::to_json(*info);
}

CommandResult get_model_path(Call& c) {
  auto manager = QH_TRY(c.state<ModelManager>("modelManager"));
  const auto id = QH_TRY(c.arg<std::string>("modelId"));
  const auto path = QH_TRY(manager->get_model_path(id));
  return lossy_utf8(path.string());
}

CommandResult cancel_download(Call& c) {
  auto manager = QH_TRY(c.state<ModelManager>("modelManager"));
  const auto id = QH_TRY(c.arg<std::string>("modelId"));
  QH_TRY_STATUS(manager->cancel_download(id));
  return nullptr;
}

CommandResult has_any_models(Call& c) {
  auto manager = QH_TRY(c.state<ModelManager>("modelManager"));
  return any_speech_model(*manager);
}

// Derived only from whether the transcription manager reports a current model: without one the
// answer is true, with one it is false. No load in progress is looked up.
CommandResult is_model_loading(Call& c) {
  auto transcription = QH_TRY(c.state<TranscriptionManager>("transcriptionManager"));
  return !transcription->current_model_id().has_value();
}

// Tells which model the transcription manager holds, null when there is none. `get_current_model`
// reads the saved choice instead, so the two can differ, for instance before the chosen model is
// loaded.
CommandResult get_transcription_model_status(Call& c) {
  auto transcription = QH_TRY(c.state<TranscriptionManager>("transcriptionManager"));
  const auto id = transcription->current_model_id();
  if (!id) return nullptr;
  return *id;
}

CommandResult get_current_model(Call& c) { return settings::read_settings(c.app()).selected_model; }

// Checks, loads and only then saves the choice. Choices and deletions run one at a time, so the
// saved choice and the loaded model cannot drift apart.
CommandResult set_active_model(Call& c) {
  const auto& app = c.app();
  auto manager = QH_TRY(c.state<ModelManager>("modelManager"));
  auto transcription = QH_TRY(c.state<TranscriptionManager>("transcriptionManager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto id = QH_TRY(c.arg<std::string>("modelId"));
  // Held until the function returns. It has to be taken before the model is looked up, or a
  // `delete_model` call could remove the files between the check below and the load.
  auto choice = manager->lock_choice();
  QH_TRY_STATUS(settings::ensure_no_active_visit(app));
  QH_TRY_STATUS(require_signed_in(*session));
  const auto info = manager->get_model_info(id);
  if (!info) return Err("Model not found: " + id);
  if (!info->is_downloaded) return Err("Model not downloaded: " + id);
  // Loading comes before saving: when it fails, the command ends here and the earlier choice stays
  // in the settings.
  QH_TRY_STATUS(transcription->load_model(id));
  QH_TRY(settings::update_settings(app, [&](settings::AppSettings& s) -> Result<void> {
    s.selected_model = id;
    return {};
  }));
  return nullptr;
}

// Releases the model before its files go when it is the chosen one. Refused during a visit, whose
// recognition may be using the model.
CommandResult delete_model(Call& c) {
  const auto& app = c.app();
  auto manager = QH_TRY(c.state<ModelManager>("modelManager"));
  auto transcription = QH_TRY(c.state<TranscriptionManager>("transcriptionManager"));
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto id = QH_TRY(c.arg<std::string>("modelId"));
  auto choice = manager->lock_choice();
  QH_TRY_STATUS(require_signed_in(*session));
  QH_TRY_STATUS(settings::ensure_no_active_visit(app));
  // Compared under the choice lock. Deleting a model that is not the chosen one leaves the
  // settings and the loaded model alone.
  if (settings::read_settings(app).selected_model == id) {
    transcription->unload_model();
    (void)settings::update_settings(app, [&](settings::AppSettings& s) -> Result<void> {
      // The settings may have been written by other code since they were read above. If the choice
      // was "a" and is now "b", deleting "a" must not clear "b", so the update gives up. Its
      // result is ignored on purpose: the files are deleted either way.
      if (s.selected_model != id) return Err("choice changed");
      s.selected_model.clear();
      return {};
    });
  }
  QH_TRY_STATUS(manager->delete_model(id));
  return nullptr;
}

}  // namespace

void register_model_commands(CommandTable& table) {
  // These small functions build a fresh argument description for each entry. The names in them
  // must stay equal to those the handlers pass to `c.state` and `c.arg`.
  const auto models = [] { return state_arg<ModelManager>("modelManager", "ModelManager"); };
  const auto transcription = [] {
    return state_arg<TranscriptionManager>("transcriptionManager", "TranscriptionManager");
  };
  const auto session = [] { return state_arg<CurrentUserProvider>("session", "UserSession"); };
  const auto model_id = [] { return json_arg("modelId", "string"); };
  table.add({"download_model", Kind::Async, {models(), session(), model_id()}, "null, or error text", download_model});
  table.add({"get_available_models", Kind::Async, {models()}, "array of ModelInfo", get_available_models});
  table.add({"get_model_info", Kind::Async, {models(), model_id()}, "ModelInfo or null", get_model_info});
  table.add({"get_model_path", Kind::Async, {models(), model_id()}, "string, or error text", get_model_path});
  table.add({"cancel_download", Kind::Async, {models(), model_id()}, "null, or error text", cancel_download});
  table.add({"has_any_models_available", Kind::Async, {models()}, "bool", has_any_models});
  // Shares its handler with `has_any_models_available`, so both names give the same answer.
  table.add({"has_any_models_or_downloads", Kind::Async, {models()}, "bool", has_any_models});
  table.add({"is_model_loading", Kind::Async, {transcription()}, "bool", is_model_loading});
  table.add({"get_transcription_model_status",
             Kind::Async,
             {transcription()},
             "string or null",
             get_transcription_model_status});
  table.add({"get_current_model", Kind::Async, {app_arg()}, "string", get_current_model});
  // A stand-in model store may serve only part of the catalog and names its own first model.
  table.add({"get_recommended_first_model", Kind::AsyncOwn, {}, "string", [](Call&) -> CommandResult {
               return model::default_options().recommended_first_model;
             }});
  table.add({"set_active_model",
             Kind::Async,
             {app_arg(), models(), transcription(), session(), model_id()},
             "null, or error text",
             set_active_model});
  table.add({"delete_model",
             Kind::Async,
             {app_arg(), models(), transcription(), session(), model_id()},
             "null, or error text",
             delete_model});
}

}  // namespace qh::commands
