/*
 * Registers the page commands around the settings: cancelling and logging out, copying notes,
 * logging page messages, reporting and starting recordings, fixed permission answers and HTTP
 * requests. The handlers mostly decode arguments, fetch services and pass both on; the functions
 * after the unnamed namespace hold the logging and copying logic. Commands that act for one
 * recording operation carry an OperationContext, which is checked against the session so that a
 * late call cannot act on a later operation. Notes take one path to the clipboard, through
 * copy_note_to_clipboard, which ends in write_plain when formatted text is not wanted or cannot be
 * written. The lasting state belongs to the managers fetched for each call.
 */
#include "commands/shell.hpp"

#include <cstdlib>

#include "actions.hpp"
#include "audio_toolkit/text.hpp"
#include "audio_toolkit/unicode.hpp"
#include <thread>
#include "core/channel.hpp"
#include "core/log.hpp"
#include "dictation/operation_cancel.hpp"
#include "managers/audio.hpp"
#include "managers/chunked_transcription.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/last_scribe_cache.hpp"
#include "managers/local_scribes.hpp"
#include "managers/offline_password.hpp"
#include "managers/streaming.hpp"
#include "managers/transcription.hpp"
#include "managers/user_session.hpp"
#include "markdown_clipboard.hpp"
#include "native_http.hpp"
#include "platform/clipboard.hpp"
#include "platform/opener.hpp"
#include "ports/settings_services.hpp"
#include "ports/companion_windows.hpp"
#include "rate_limiter.hpp"
#include "shortcut.hpp"

namespace qh::commands {
namespace {

using cloud_dictation::CloudDictationManager;
using managers::audio::AudioRecordingManager;
using managers::chunked_transcription::ChunkedTranscriptionManager;
using managers::streaming::StreamingManager;

constexpr const char* kLogTarget = "commands::shell";
// The answer when still_current rejects the context a page sent, before the command has changed
// anything.
constexpr const char* kStale = "Operation context is stale";
// The privacy mode command in the settings commands answers with the same wording, so keep both
// alike if a page compares the text.
constexpr const char* kAuthRequired = "Authentication required: No user logged in";

// Fixes the name "session" for the handlers, which must ask c.state for exactly that name.
Arg session_arg() { return state_arg<UserSession>("session", "UserSession"); }
Arg context_arg() { return json_arg("context", "OperationContext"); }

// The prefix is joined on without a separator, so it has to bring its own colon and space: "Failed
// to copy note: " gives "Failed to copy note: no clipboard is available".
Status write_plain(const AppHandle& app, const std::string& text, std::string_view failure_prefix) {
  auto clipboard = app.state<platform::Clipboard>();
  if (!clipboard) return Err(std::string(failure_prefix) + "no clipboard is available");
  auto written = clipboard->write_text(text);
  if (!written) return Err(std::string(failure_prefix) + written.error());
  return {};
}

// ---- Cancel and logout --------------------------------------------------------------------

void register_cancel_commands(CommandTable& table) {
  table.add({"cancel_operation", Kind::Sync, {app_arg()}, "null", [](Call& c) -> CommandResult {
               operation_cancel::cancel_operation(c.app());
               return nullptr;
             }});
  table.add({"begin_logout",
             Kind::Sync,
             {app_arg(), session_arg(), state_arg<AudioRecordingManager>("audioManager", "AudioRecordingManager"),
              state_arg<StreamingManager>("streamingManager", "StreamingManager"),
              state_arg<ChunkedTranscriptionManager>("chunkedManager", "ChunkedTranscriptionManager"),
              state_arg<CloudDictationManager>("cloudDictation", "CloudDictationManager")},
             "LogoutTicket, or error text",
             [](Call& c) -> CommandResult {
               // Each service is fetched before the logout starts. If one is missing, the command
               // fails here with nothing stopped yet, rather than halfway through.
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto audio = QH_TRY(c.state<AudioRecordingManager>("audioManager"));
               auto streaming = QH_TRY(c.state<StreamingManager>("streamingManager"));
               auto chunked = QH_TRY(c.state<ChunkedTranscriptionManager>("chunkedManager"));
               auto cloud = QH_TRY(c.state<CloudDictationManager>("cloudDictation"));
               auto ticket =
                   QH_TRY(operation_cancel::begin_logout(c.app(), {*session, *cloud, *streaming, *chunked}, *audio));
               return to_json(ticket);
             }});
  table.add({"clear_current_user",
             Kind::Sync,
             {app_arg(), session_arg(), state_arg<OfflinePasswordManager>("passwordManager", "OfflinePasswordManager"),
              state_arg<LastScribeCache>("lastScribeCache", "LastScribeCache"),
              state_arg<StreamingManager>("streamingManager", "StreamingManager"),
              state_arg<ChunkedTranscriptionManager>("chunkedManager", "ChunkedTranscriptionManager"),
              state_arg<CloudDictationManager>("cloudDictation", "CloudDictationManager")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto passwords = QH_TRY(c.state<OfflinePasswordManager>("passwordManager"));
               auto cache = QH_TRY(c.state<LastScribeCache>("lastScribeCache"));
               auto streaming = QH_TRY(c.state<StreamingManager>("streamingManager"));
               auto chunked = QH_TRY(c.state<ChunkedTranscriptionManager>("chunkedManager"));
               auto cloud = QH_TRY(c.state<CloudDictationManager>("cloudDictation"));
               // The braces fill the group of services by position: session, cloud, streaming,
               // chunked, just as in begin_logout. The password manager and the note cache take
               // the place of the audio manager there.
               QH_TRY_STATUS(operation_cancel::clear_current_user(c.app(), {*session, *cloud, *streaming, *chunked},
                                                                  *passwords, *cache));
               return nullptr;
             }});
}

// ---- Clipboard, last note, logging --------------------------------------------------------

void register_clipboard_commands(CommandTable& table) {
  table.add({"log_message",
             Kind::Sync,
             {app_arg(), json_arg("level", "string"), json_arg("message", "string")},
             "null",
             [](Call& c) -> CommandResult {
               auto level = QH_TRY(c.arg<std::string>("level"));
               auto message = QH_TRY(c.arg<std::string>("message"));
               // Debug mode is read afresh for each message, so switching it takes effect with the
               // next one and needs no restart.
               log_page_message(qh::settings::read_settings(c.app()).debug_mode, level, message);
               return nullptr;
             }});
  table.add({"set_last_scribe",
             Kind::Sync,
             {state_arg<LastScribeCache>("cache", "LastScribeCache"), session_arg(), json_arg("content", "string"),
              json_arg("templateName", "optional string"), context_arg()},
             "null, or error text",
             [](Call& c) -> CommandResult {
               auto cache = QH_TRY(c.state<LastScribeCache>("cache"));
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto content = QH_TRY(c.arg<std::string>("content"));
               auto template_name = QH_TRY(c.arg<std::optional<std::string>>("templateName"));
               auto context = QH_TRY(c.arg<OperationContext>("context"));
               // A note may arrive after its operation has ended or the user has changed. Without
               // this check it would replace the last note with one that no longer belongs to the
               // current work.
               if (!still_current(session, context, "caching the last note")) return Err(kStale);
               // Stored under the user id from the context that was just checked. copy_last_scribe
               // looks notes up by the signed-in user, so one user is not given another's cached
               // note.
               cache->set(context.user_id, content, template_name);
               QH_DEBUG(kLogTarget, "Last scribe cached for quick copy");
               return nullptr;
             }});
  table.add({"copy_last_scribe",
             Kind::Sync,
             {app_arg(), state_arg<LastScribeCache>("cache", "LastScribeCache"), session_arg(),
              state_arg<LocalScribesManager>("localScribes", "LocalScribesManager")},
             "string, or error text",
             [](Call& c) -> CommandResult {
               auto cache = QH_TRY(c.state<LastScribeCache>("cache"));
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto notes = QH_TRY(c.state<LocalScribesManager>("localScribes"));
               return ojson(QH_TRY(copy_last_scribe(c.app(), *cache, *session, *notes)));
             }});
  table.add({"copy_operation_text",
             Kind::Sync,
             {app_arg(), session_arg(), json_arg("content", "string"), context_arg()},
             "null, or error text",
             [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto content = QH_TRY(c.arg<std::string>("content"));
               auto context = QH_TRY(c.arg<OperationContext>("context"));
               // There is no still_current call here on purpose of order: copy_operation_text
               // first checks size and rate, and the session checks the context while it copies.
               QH_TRY_STATUS(copy_operation_text(c.app(), *session, content, context));
               return nullptr;
             }});
  table.add({"copy_markdown_formatted",
             Kind::Sync,
             {app_arg(), session_arg(), json_arg("markdown", "string")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto markdown = QH_TRY(c.arg<std::string>("markdown"));
               // Needs a signed-in user but no operation context, so a page can also copy a note
               // that belongs to no running operation.
               if (!session->get_current_user()) return Err(kAuthRequired);
               QH_TRY_STATUS(copy_note_to_clipboard(c.app(), markdown));
               return nullptr;
             }});
  table.add({"finish_recording", Kind::Sync, {app_arg()}, "null", [](Call& c) -> CommandResult {
               actions::finish_recording(c.app());
               return nullptr;
             }});
  table.add({"finish_streaming_output",
             Kind::Sync,
             {app_arg(), session_arg(), context_arg()},
             "null, or error text",
             [](Call& c) -> CommandResult {
               auto session = QH_TRY(c.state<UserSession>("session"));
               auto context = QH_TRY(c.arg<OperationContext>("context"));
               // Without this check, a late call from an earlier stream could finish the operation
               // that is running now.
               if (!still_current(session, context, "finishing the streamed output")) return Err(kStale);
               operation_cancel::finish_streamed_operation(c.app(), *session, context);
               return nullptr;
             }});
  table.add({"get_app_dir_path", Kind::Sync, {app_arg()}, "string, or error text", [](Call& c) -> CommandResult {
               const auto dir = c.app().app_data_dir();
               // An empty path means the directory is unknown. It is turned into an error so that
               // the page does not build file paths on an empty base.
               if (dir.empty()) return Err("Failed to get app data directory: the data directory is unknown");
               return ojson(dir.string());
             }});
}

// ---- Fixed platform answers -----------------------------------------------------------------

void register_fixed_answers(CommandTable& table) {
  // These names are registered so that the pages can make the same calls on each platform. The
  // handlers ask the system nothing: the answer is always true, and page code that waits for a
  // permission can go on.
  for (const char* name : {"check_system_audio_permission", "is_accessibility_trusted", "is_system_audio_available",
                           "request_accessibility_trust", "request_system_audio_permission"}) {
    table.add({name, Kind::Sync, {}, "bool", [](Call&) -> CommandResult { return true; }});
  }
  for (const char* name : {"open_system_audio_settings", "request_microphone_permission"}) {
    table.add({name, Kind::Sync, {}, "null", [](Call&) -> CommandResult { return nullptr; }});
  }
  table.add({"microphone_permission_status", Kind::Sync, {}, "string", [](Call&) -> CommandResult {
               return ojson("not_required");
             }});
  // Unlike open_system_audio_settings, which quietly answers null, this command always fails, so a
  // page that calls it has to handle the error.
  table.add({"open_accessibility_settings", Kind::Sync, {}, "error text only", [](Call&) -> CommandResult {
               return Err("This command is only available on macOS");
             }});
  table.add({"is_accessibility_trusted_with_retry",
             Kind::Async,
             {json_arg("maxAttempts", "u32"), json_arg("delayMs", "u64")},
             "bool",
             [](Call& c) -> CommandResult {
               // Both arguments are decoded although their values are not used, so a call with a
               // missing or mistyped one still fails. There is no waiting or retrying: 5 attempts
               // with a delay of 1000 ms answer true at once.
               QH_TRY(c.arg<std::uint32_t>("maxAttempts"));
               QH_TRY(c.arg<std::uint64_t>("delayMs"));
               return true;
             }});
}

// ---- Recording state and the workspace recording -----------------------------------------------

void register_recording_commands(CommandTable& table) {
  table.add({"get_model_load_status",
             Kind::Sync,
             {state_arg<transcription::TranscriptionManager>("transcriptionManager", "TranscriptionManager")},
             "object {is_loaded, current_model}",
             [](Call& c) -> CommandResult {
               auto manager = QH_TRY(c.state<transcription::TranscriptionManager>("transcriptionManager"));
               const bool loaded = manager->is_model_loaded();
               const auto model = manager->current_model_id();
               ojson out = ojson::object();
               // The key is always present and holds null when there is no current model, so a
               // page can read it without testing for it first.
               out["current_model"] = model ? ojson(*model) : ojson(nullptr);
               out["is_loaded"] = loaded;
               return out;
             }});
  table.add({"unload_model_manually",
             Kind::Sync,
             {state_arg<transcription::TranscriptionManager>("transcriptionManager", "TranscriptionManager")},
             "null, or error text",
             [](Call& c) -> CommandResult {
               auto manager = QH_TRY(c.state<transcription::TranscriptionManager>("transcriptionManager"));
               manager->unload_model();
               return nullptr;
             }});
  table.add({"get_recording_status",
             Kind::Sync,
             {app_arg()},
             "object {recording, paused, systemAudio, context}",
             [](Call& c) -> CommandResult {
               const auto& app = c.app();
               // Looked up through the app rather than declared as command arguments, so a missing
               // manager does not make the command fail: the flags then read false and the context
               // null.
               auto audio = app.state<AudioRecordingManager>();
               auto session = app.state<UserSession>();
               ojson out = ojson::object();
               out["recording"] = audio ? audio->is_recording() : false;
               out["paused"] = audio ? audio->is_paused() : false;
               out["systemAudio"] = audio ? audio->is_call_audio_live() : false;
               auto context = session ? session->current_operation() : std::nullopt;
               // This is the same type that copy_operation_text, set_last_scribe and
               // finish_streaming_output expect, so a page can keep it and send it back with those
               // calls.
               out["context"] = context ? to_json(*context) : ojson(nullptr);
               return out;
             }});
  table.add({"start_workspace_recording", Kind::Sync, {app_arg()}, "null, or error text", [](Call& c) -> CommandResult {
               const auto& app = c.app();
               constexpr const char* kBusy = "Finish the current recording before starting another.";
               // Two separate checks are needed. The first catches a running recording, the second
               // an operation that is still open although nothing is being recorded. Either one
               // refuses the start with the same message, and a service that is not there skips
               // its check.
               if (auto audio = app.state<AudioRecordingManager>(); audio && audio->is_recording()) return Err(kBusy);
               if (auto session = app.state<UserSession>(); session && session->current_operation()) return Err(kBusy);
               const auto& map = actions::ACTION_MAP();
               // Starts the recording through the shared action map instead of driving the audio
               // manager directly, so it runs the same start code as any other user of the
               // "transcribe" action.
               auto it = map.find("transcribe");
               if (it == map.end()) return Err("Recording unavailable");
               // A false result is all that start reports, so the message can only name the likely
               // causes. Null is answered once the action says it has started.
               if (!it->second->start(app, "workspace", "workspace")) {
                 return Err(
                     "The recording did not start. Check the microphone and the transcription model, then try again.");
               }
               return nullptr;
             }});
  table.add({"open_microphone_settings", Kind::Sync, {}, "null, or error text", [](Call&) -> CommandResult {
               QH_TRY_STATUS(open_microphone_settings());
               return nullptr;
             }});
  table.add({"trigger_update_check", Kind::Sync, {app_arg()}, "null, or error text", [](Call& c) -> CommandResult {
               // Only emits the event; the check itself is up to whoever listens. The null answer
               // therefore says that the request was sent, not whether there is an update.
               c.app().emit("check-for-updates", nullptr);
               return nullptr;
             }});
}

void register_http_commands(CommandTable& table) {
  // The ordinary handler slot holds nullptr and the work sits in the slot after it, wrapped by
  // on_blocking_pool, because the request holds its thread until the reply is there. Moving it
  // into the ordinary slot would lose that.
  table.add({"native_http_request",
             Kind::Async,
             {json_arg("method", "string"), json_arg("url", "string"),
              json_arg("headers", "optional map of string to string"), json_arg("body", "optional string")},
             "array [status, body], or error text",
             nullptr,
             on_blocking_pool([](Call& c) -> CommandResult {
               native_http::Request request;
               request.method = QH_TRY(c.arg<std::string>("method"));
               request.url = QH_TRY(c.arg<std::string>("url"));
               using HeaderMap = std::optional<std::map<std::string, std::string>>;
               // A map holds one value per name, so a page cannot send the same header twice; it
               // has to join the values itself.
               request.headers = QH_TRY(c.arg<HeaderMap>("headers"));
               request.body = QH_TRY(c.arg<std::optional<std::string>>("body"));
               auto response = QH_TRY(native_http::native_http_request(c.app(), request));
               // The status is passed on without being judged here: a response with status 404 and
               // body "no" becomes [404, "no"]. Pages have to look at the first element and not
               // take a successful call for a successful request.
               return ojson::array({response.status, response.body});
             })});
}

}  // namespace

// With debug mode on, the text is logged exactly as sent. With it off, only errors get through,
// and in shortened form, so that little of what a page writes ends up in the log. The levels are
// compared in lower case: "error" and "err" count as errors, "Error" does not.
void log_page_message(bool debug_mode, std::string_view level, std::string_view message) {
  std::string text(message);
  if (!debug_mode) {
    text.clear();
    // Rejoins the words with single spaces, so line breaks and runs of blanks disappear and "a\n\n
    // b" becomes "a b". Empty pieces are skipped, as they would bring the double spaces back.
    for (auto piece : audio_toolkit::unicode::split_white_space(message)) {
      if (piece.empty()) continue;
      if (!text.empty()) text += ' ';
      text += piece;
    }
    if (text.size() > kLogMessageLimit) {
      // UTF-8 continuation bytes have the bits 10xxxxxx, which the mask below detects. With a
      // limit of 200, a three-byte character starting at byte 199 puts a continuation byte at 200,
      // so the cut moves back to 199 and the character is dropped whole. Reading at the cut is in
      // range because the text is longer than the limit.
      std::size_t cut = kLogMessageLimit;
      // Never split a character: back up to the start of the one that byte 200 falls into.
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
      // Added after the cut, so the result can exceed the limit by four bytes: one for the space
      // and three for the ellipsis in UTF-8.
      text += " \u2026";
    }
  }
  if (level == "error" || level == "err") {
    QH_DEBUG(kLogTarget, "{}", text);
  } else if (!debug_mode) {
    // Errors were handled above, so with debug mode off each remaining level, including an unknown
    // one, is dropped here.
    return;
  } else if (level == "warn" || level == "warning") {
    QH_WARN(kLogTarget, "WARN: {}", text);
  } else {
    QH_DEBUG(kLogTarget, "{}", text);
  }
}

// The size is checked first, so an oversized note costs neither repair nor conversion. Both
// branches then work on the repaired text, which keeps the plain and the formatted copy in
// agreement. The rich text setting is read on each copy.
Status copy_note_to_clipboard(const AppHandle& app, std::string_view markdown) {
  QH_TRY_STATUS(markdown_clipboard::check_markdown_size(markdown));
  const std::string repaired = audio_toolkit::repair_mojibake_punctuation(markdown);
  if (qh::settings::read_settings(app).rich_text_enabled) {
    // A failed conversion ends the copy with its error; only a failed clipboard write falls back
    // to plain text.
    auto rich = QH_TRY(markdown_clipboard::markdown_to_rich_text(repaired));
    auto clipboard = app.state<platform::Clipboard>();
    // All three forms are offered in one write, and the receiving application can take the one it
    // supports. If there is no clipboard or the write fails, the plain form is tried next, and
    // write_plain supplies the error text if that fails too.
    if (clipboard && clipboard->write({rich.plain, rich.html, rich.rtf})) return {};
    return write_plain(app, rich.plain, "Failed to copy note: ");
  }
  return write_plain(app, markdown_clipboard::markdown_to_plain_text(repaired), "Failed to copy text: ");
}

// Tries the cached note first, then the stored ones, and returns the content as it was kept. What
// lands on the clipboard can differ from the returned text, because copy_note_to_clipboard repairs
// and converts it.
Result<std::string> copy_last_scribe(const AppHandle& app, LastScribeCache& cache, UserSession& session,
                                     LocalScribesManager& notes) {
  const auto user = session.get_current_user();
  if (!user) return Err(kAuthRequired);
  // A cached note settles the matter: if copying it fails, that error is returned and the stored
  // notes are not tried.
  if (auto cached = cache.get_for_user(*user)) {
    QH_TRY_STATUS(copy_note_to_clipboard(app, cached->content));
    QH_DEBUG(kLogTarget, "Copied last scribe from cache ({} chars)", cached->content.size());
    return cached->content;
  }
  // A listing that fails is treated like an empty one, so the caller gets the general "No scribe
  // content" error rather than the storage error.
  if (auto listed = notes.get_all(*user)) {
    for (const auto& note : *listed) {
      // Notes that could not be decrypted are passed over, since their content is not usable text.
      // The first readable one wins, so which note counts as the last depends on the order get_all
      // returns: if the first of three is unreadable, the second is copied.
      if (note.decrypt_status != DecryptStatus::decrypted) continue;
      QH_TRY_STATUS(copy_note_to_clipboard(app, note.content));
      QH_DEBUG(kLogTarget, "Copied last scribe from local storage ({} chars)", note.content.size());
      return note.content;
    }
  }
  return Err("No scribe content available to copy");
}

Status copy_operation_text(const AppHandle& app, UserSession& session, const std::string& content,
                           const OperationContext& context) {
  // Counts bytes, not characters, and accepts a text of exactly the limit. Because it comes before
  // the rate limiter, an oversized text does not use up one of the user's copies.
  if (content.size() > kCopyTextLimit) return Err("The text is too large to copy.");
  // Every attempt the size allows counts against the user's copies, also one whose context turns
  // out to be stale: the session checks the context under its lock while it writes the clipboard.
  QH_TRY_STATUS(rate_limiter::COPY_LIMITER().check(context.user_id));
  QH_TRY_STATUS(session.copy_text_for_operation(context, app, content));
  // Reached only after the session has confirmed the copy, so the overlay never announces one that
  // was refused or failed.
  companion_windows(app)->show_copied_overlay(app);
  return {};
}

Status open_microphone_settings() { return platform::open_microphone_settings(); }

// The group functions are private to this source file, so a new group has to be called here or its
// commands never reach the table.
void register_shell_commands(CommandTable& table) {
  register_cancel_commands(table);
  register_clipboard_commands(table);
  register_fixed_answers(table);
  register_recording_commands(table);
  register_http_commands(table);
}

}  // namespace qh::commands
