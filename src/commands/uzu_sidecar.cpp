/*
 * Runs the page's commands for the local AI server: starting and stopping it, asking for its state
 * and having it turn a transcript into a note. The handlers share one `UzuSidecarManager`, which
 * owns the server's address, token and time limits. A note takes the path from prompts to request
 * body to chat completion, and the answer's text is then cut free of its reasoning block. The
 * server has to be started first, since generation fails without a base URL. The decoder at the
 * end reads the start request from JSON.
 */
#include "commands/uzu_sidecar.hpp"

#include <chrono>

#include "audio_toolkit/text.hpp"
#include "audio_toolkit/unicode.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "managers/uzu_sidecar.hpp"
#include "platform/loopback_tcp.hpp"
#include "ports/current_user.hpp"

namespace qh::commands {
namespace {

constexpr std::string_view kLogTarget = "commands::uzu_sidecar";
constexpr std::string_view kNoUser = "Authentication required: No user logged in";
// Sent when the page names no limit of its own; a given value, even 0, is passed on unchanged.
constexpr std::uint64_t kDefaultMaxTokens = 32768;

constexpr std::string_view kSystemLead =
    "You are a medical documentation assistant. Convert medical conversation transcripts into professional medical "
    "notes.";
// Added to the system prompt with or without a template. The demand for Markdown matters to the
// later conversion into rich text.
constexpr std::string_view kRequirements =
    "Follow every structure, section, ordering, and formatting instruction in the selected template exactly. Return "
    "only "
    "the completed note, expressed as Markdown so its requested formatting can be converted to rich text. Use Markdown "
    "headings, bold labels, lists, and paragraphs only where the template requests those structures. Do not add, "
    "repeat, "
    "or substitute generic SOAP sections when the selected template specifies a different structure.";

using uzu_sidecar::UzuSidecarManager;

bool signed_in(const CurrentUserProvider& session) { return session.get_current_user().has_value(); }

// Starts nothing: the manager exists already as shared state, and the message reports whether its
// server is running at this moment.
CommandResult initialize_uzu_sidecar(Call& c) {
  auto manager = QH_TRY(c.state<UzuSidecarManager>("state"));
  QH_INFO(kLogTarget, "Initialize Uzu sidecar command called");
  return uzu_command_result(fmt::format("Uzu sidecar manager initialized. Running: {}", manager->status().is_running));
}

// Decodes the request first, then refuses when nobody is signed in or local AI is unavailable,
// before a port is looked for or the server started.
CommandResult start_uzu_sidecar(Call& c) {
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto request = QH_TRY(c.arg<StartUzuRequest>("request"));
  auto manager = QH_TRY(c.state<UzuSidecarManager>("state"));
  if (!signed_in(*session)) return Err(std::string(kNoUser));
  // The manager's own reason is preferred; the general sentence fills in when its status carries
  // no error.
  if (!manager->is_available()) return Err(manager->status().error.value_or("Local AI is unavailable."));
  QH_INFO(kLogTarget, "Starting Uzu sidecar with model: {}", request.model_path);
  std::uint16_t port = 0;
  // A port named in the request is used as given; the search for a free one is left to requests
  // without a port.
  if (request.port) {
    port = *request.port;
  } else {
    auto free = platform::loopback::find_free_port();
    if (!free) return Err("Failed to find an available port for local AI");
    port = *free;
  }
  if (auto started = manager->start(request.model_path, port); !started) {
    std::string text = "Failed to start Uzu sidecar: " + started.error();
    QH_ERROR(kLogTarget, "{}", text);
    return Err(std::move(text));
  }
  QH_INFO(kLogTarget, "Uzu sidecar started successfully on port {}", port);
  return uzu_command_result(fmt::format("Uzu sidecar started on port {}", port));
}

// Needs no signed-in user, so the server can also be stopped after a logout.
CommandResult stop_uzu_sidecar(Call& c) {
  auto manager = QH_TRY(c.state<UzuSidecarManager>("state"));
  QH_INFO(kLogTarget, "Stopping Uzu sidecar");
  manager->stop();
  QH_INFO(kLogTarget, "Uzu sidecar stopped successfully");
  return uzu_command_result("Uzu sidecar stopped");
}

// Answers with `status` in place of the `message` and `error` of `uzu_command_result`, so the page
// has to read this reply differently.
CommandResult get_uzu_status(Call& c) {
  auto manager = QH_TRY(c.state<UzuSidecarManager>("state"));
  ojson out = ojson::object();
  out["success"] = true;
  out["status"] = uzu_sidecar::to_json(manager->status());
  return out;
}

CommandResult get_uzu_base_url(Call& c) {
  auto manager = QH_TRY(c.state<UzuSidecarManager>("state"));
  auto url = manager->base_url();
  return url ? ojson(*url) : ojson(nullptr);
}

CommandResult get_uzu_auth_token(Call& c) {
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  auto manager = QH_TRY(c.state<UzuSidecarManager>("state"));
  // The base URL is given to anyone, but the token that goes with requests to the server needs a
  // signed-in user.
  if (!signed_in(*session)) return Err(std::string(kNoUser));
  auto token = manager->auth_token();
  return token ? ojson(*token) : ojson(nullptr);
}

// Health means that the server answers a real chat completion, not merely that its process exists.
// Once the manager is found, each failure, be it no address, no response or a status such as 503,
// becomes false rather than an error, so the page can poll without handling errors.
CommandResult check_uzu_health(Call& c) {
  auto manager = QH_TRY(c.state<UzuSidecarManager>("state"));
  if (manager->unavailable()) return ojson(false);
  auto base = manager->base_url();
  if (!base) return ojson(false);
  auto response = uzu_sidecar::post_chat_completion(*base, uzu_sidecar::probe_body(), manager->auth_token(),
                                                    manager->timing().probe_timeout);
  return ojson(response && response->status >= 200 && response->status <= 299);
}

// Checks the user and the server before building the prompts, and gives each stage its own error
// text: sending, HTTP status, parsing and the shape of the answer. The template's name is only
// logged; its content is what reaches the model.
CommandResult generate_uzu_medical_note(Call& c) {
  auto session = QH_TRY(c.state<CurrentUserProvider>("session"));
  const auto transcript = QH_TRY(c.arg<std::string>("transcript"));
  const auto template_name = QH_TRY(c.arg<std::optional<std::string>>("templateName"));
  const auto template_content = QH_TRY(c.arg<std::optional<std::string>>("templateContent"));
  const auto max_tokens = QH_TRY(c.arg<std::optional<std::uint64_t>>("maxTokens"));
  auto manager = QH_TRY(c.state<UzuSidecarManager>("state"));
  if (!signed_in(*session)) return Err(std::string(kNoUser));

  QH_INFO(kLogTarget, "Generating medical note with Uzu");
  if (template_name) QH_INFO(kLogTarget, "Using template: {}", *template_name);
  auto base = manager->base_url();
  if (!base) return Err("Uzu sidecar is not running");
  const auto body = note_request_body(build_note_prompts(transcript, template_content), max_tokens);

  // Bounded, so that a server that stopped answering does not leave the page waiting for ever.
  const auto limit = manager->timing().generation_timeout;
  const auto began = std::chrono::steady_clock::now();
  auto response = uzu_sidecar::post_chat_completion(*base, body, manager->auth_token(), limit);
  if (!response) {
    // The elapsed time tells a timeout from other failures: with a limit of 60 seconds, a
    // connection refused after one second reports its own error, while a failure after 60 reports
    // the limit. The steady clock keeps changes of the system time out of this.
    if (std::chrono::steady_clock::now() - began >= limit) {
      return Err(fmt::format("Local AI did not answer within {} seconds. Please try again.", limit.count()));
    }
    return Err("Failed to send request to Uzu: " + response.error());
  }
  if (response->status < 200 || response->status > 299)
    return Err("Uzu API error: " + http::status_text(response->status));
  auto parsed = json_strict::parse(response->body);
  if (!parsed) return Err("Failed to parse Uzu response: " + http::decode_error_text(parsed.error()));
  // Points into `parsed`, which therefore has to outlive it. The expected shape is
  // {"choices":[{"message":{"content":"..."}}]}; each level is checked before the next is entered,
  // because indexing an empty array or a value of another kind is not allowed. A null `content`
  // leaves the pointer null and ends in the format error.
  const json* content = nullptr;
  if (parsed->is_object()) {
    auto choices = parsed->find("choices");
    if (choices != parsed->end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      const json& first = (*choices)[0];
      auto message = first.find("message");
      if (message != first.end() && message->is_object()) {
        auto text = message->find("content");
        if (text != message->end() && text->is_string()) content = &*text;
      }
    }
  }
  if (!content) return Err("Invalid response format from Uzu");
  std::string note = strip_think_block(content->get<std::string>());
  QH_INFO(kLogTarget, "Medical note generated successfully ({} characters)", note.size());
  return ojson(std::move(note));
}

CommandResult is_privacy_mode_available(Call& c) {
  auto manager = QH_TRY(c.state<UzuSidecarManager>("state"));
  return ojson(manager->is_available());
}

}  // namespace

// Builds the success reply, so `error` is null here; failing commands return `Err` instead of this
// object.
ojson uzu_command_result(std::string message) {
  ojson out = ojson::object();
  out["success"] = true;
  out["message"] = std::move(message);
  out["error"] = nullptr;
  return out;
}

NotePrompts build_note_prompts(std::string_view transcript, const std::optional<std::string>& template_content) {
  // A template of nothing but white space counts as none. The trimmed copy serves this test alone;
  // the prompt receives the template with its own spacing.
  const bool usable = template_content && !audio_toolkit::unicode::trim_white_space(*template_content).empty();
  NotePrompts out;
  out.system = kSystemLead;
  out.system += "\n\n";
  // `usable` also guards the dereference. The output requirements follow the template, and the
  // user prompt below switches its wording by the same flag, so the two prompts agree on whether a
  // template exists.
  if (usable) out.system += "Selected template instructions:\n\n" + *template_content + "\n\n";
  out.system += "Desktop output requirements:\n";
  out.system += kRequirements;
  out.user = usable ? "Execute the selected template instructions for this medical conversation:"
                    : "Convert this medical conversation into a professional medical note:";
  out.user += "\n\n";
  out.user += transcript;
  return out;
}

std::string note_request_body(const NotePrompts& prompts, std::optional<std::uint64_t> max_tokens) {
  json body = {{"messages", json::array({{{"role", "system"}, {"content", prompts.system}},
                                         {{"role", "user"}, {"content", prompts.user}}})},
               {"max_completion_tokens", max_tokens.value_or(kDefaultMaxTokens)}};
  // With `replace`, bytes that are not valid UTF-8 become the replacement character; the default
  // handler would throw on a transcript that contains them.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Removes the first reasoning block and then trims, so "<think>plan</think>\n\nNote" becomes
// "Note". Further blocks stay in the text.
std::string strip_think_block(std::string_view answer) {
  std::string text(answer);
  constexpr std::string_view kOpen = "<think>";
  constexpr std::string_view kClose = "</think>";
  if (auto open = text.find(kOpen); open != std::string::npos) {
    // Searched from behind the opening tag, so a closing tag that stands earlier is not paired
    // with it. Without a closing tag nothing is cut, and an answer broken off while reasoning
    // keeps its text.
    if (auto close = text.find(kClose, open + kOpen.size()); close != std::string::npos) {
      text = text.substr(0, open) + text.substr(close + kClose.size());
    }
  }
  return audio_toolkit::repair_mojibake_punctuation(audio_toolkit::unicode::trim_white_space(text));
}

void register_uzu_sidecar_commands(CommandTable& table) {
  // Each call makes a fresh descriptor for one entry. The names "state" and "session" are the keys
  // the handlers pass to `c.state`, so they have to stay equal.
  const auto state = [] { return state_arg<UzuSidecarManager>("state", "UzuSidecarManager"); };
  const auto session = [] { return state_arg<CurrentUserProvider>("session", "UserSession"); };
  table.add({"check_uzu_health", Kind::Async, {state()}, "bool", check_uzu_health});
  table.add({"generate_uzu_medical_note",
             Kind::Async,
             {session(), json_arg("transcript", "string"), json_arg("templateName", "optional string"),
              json_arg("templateContent", "optional string"), json_arg("maxTokens", "optional u64"), state()},
             "string, or error text",
             generate_uzu_medical_note});
  table.add(
      {"get_uzu_auth_token", Kind::Async, {session(), state()}, "string or null, or error text", get_uzu_auth_token});
  table.add({"get_uzu_base_url", Kind::Async, {state()}, "string or null", get_uzu_base_url});
  table.add({"get_uzu_status", Kind::Async, {state()}, "UzuStatusResponse", get_uzu_status});
  table.add({"initialize_uzu_sidecar", Kind::Async, {state()}, "UzuCommandResult", initialize_uzu_sidecar});
  table.add({"is_privacy_mode_available", Kind::Sync, {state()}, "bool", is_privacy_mode_available});
  table.add({"start_uzu_sidecar",
             Kind::Async,
             {session(), json_arg("request", "StartUzuRequest"), state()},
             "UzuCommandResult, or error text",
             start_uzu_sidecar});
  table.add({"stop_uzu_sidecar", Kind::Async, {state()}, "UzuCommandResult", stop_uzu_sidecar});
}

}  // namespace qh::commands

namespace qh::decode {

namespace {
constexpr std::string_view kStartUzuRequest = "struct StartUzuRequest";

// Null means no port. 65535 is accepted, while 65536 and -1 are integers out of range and give an
// invalid value; "8080" as a string or 8080.5 gives an invalid type.
Result<std::optional<std::uint16_t>> read_port(const json& j) {
  if (j.is_null()) return std::optional<std::uint16_t>{};
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
    const auto v = j.get<std::uint64_t>();
    if (v > 65535) return Err(invalid_value(j, "u16"));
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(v));
  }
  // Integers that get this far are negative, since the branch above took the others.
  if (j.is_number_integer()) return Err(invalid_value(j, "u16"));
  return Err(invalid_type(j, "u16"));
}
}  // namespace

// Accepts an object with named fields or an array in the order path, port. Unknown keys of an
// object are skipped and `port` may be left out, but the array needs exactly two elements: ["m",
// null] decodes, ["m"] does not.
Result<commands::StartUzuRequest> Decoder<commands::StartUzuRequest>::decode(const json& j) {
  commands::StartUzuRequest out;
  if (j.is_object()) {
    // Tells a missing `model_path` from an empty one, which decodes as a string and is let
    // through.
    bool has_path = false;
    for (const auto& [key, value] : j.items()) {
      if (key == "model_path") {
        out.model_path = QH_TRY(Decoder<std::string>::decode(value));
        has_path = true;
      } else if (key == "port") {
        out.port = QH_TRY(read_port(value));
      }
    }
    if (!has_path) return Err(missing_field("model_path"));
    return out;
  }
  if (j.is_array()) {
    // Length checks and decoding alternate, so the first problem from the left is the one
    // reported: [5] fails on the type of its path, not on the lacking port.
    if (j.size() < 1) return Err(invalid_length(0, "struct StartUzuRequest with 2 elements"));
    out.model_path = QH_TRY(Decoder<std::string>::decode(j[0]));
    if (j.size() < 2) return Err(invalid_length(1, "struct StartUzuRequest with 2 elements"));
    out.port = QH_TRY(read_port(j[1]));
    // Extra elements are refused after the first two have decoded, so a bad path or port is
    // reported before the excess length.
    if (j.size() > 2) return Err(invalid_length(j.size(), "fewer elements in array"));
    return out;
  }
  return Err(invalid_type(j, kStartUzuRequest));
}

}  // namespace qh::decode
