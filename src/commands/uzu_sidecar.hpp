#pragma once
// Commands of the local chat-completions server: report on, start and stop it, its status, base
// address and shared secret, a health probe, and note generation (a system and a user message,
// one chat-completion request, the answer without its reasoning block). Also the shell's question
// whether local AI can run at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/decode.hpp"

namespace qh::commands {

// The argument `request` of start_uzu_sidecar (snake_case keys; also a two-element array).
struct StartUzuRequest {
  std::string model_path;
  std::optional<std::uint16_t> port;
};

struct NotePrompts {
  std::string system;
  std::string user;
};

// {success: true, message, error: null}, in this order: the answer of initialise, start and stop.
ojson uzu_command_result(std::string message);

// The system and user texts for a transcript and an optional template; a template counts only
// when it holds something besides white space.
NotePrompts build_note_prompts(std::string_view transcript, const std::optional<std::string>& template_content);
// The chat-completion request body (keys in ascending byte order); 32768 tokens when none given.
std::string note_request_body(const NotePrompts& prompts, std::optional<std::uint64_t> max_tokens);
// Removes the first "<think>" ... "</think>" block, trims white space and repairs mis-decoded
// punctuation.
std::string strip_think_block(std::string_view answer);

void register_uzu_sidecar_commands(CommandTable& table);

}  // namespace qh::commands

namespace qh::decode {

template <>
struct Decoder<commands::StartUzuRequest> {
  static Result<commands::StartUzuRequest> decode(const json& j);
};

}  // namespace qh::decode
