/*
 * Carries the one reply to a page's command. Resolve and reject funnel into answer(), which passes
 * the first result to the responder and drops later ones.
 */
#include "platform/invocation.hpp"

#include "core/log.hpp"

namespace qh::platform {

namespace {
constexpr std::string_view kLogTarget = "platform::invocation";
}  // namespace

ReplyChannel::ReplyChannel(std::string command, Responder responder) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->responder = std::move(responder);
}

bool ReplyChannel::answer(bool ok, std::string text) {
  if (!state_) return false;
  // exchange() sets the flag and reads its old value in one step, so of two racing threads only
  // one sees false.
  if (state_->answered.exchange(true)) {
    QH_WARN(kLogTarget, "a second answer to command {} was dropped", state_->command);
    return false;
  }
  if (state_->responder) state_->responder(ok, std::move(text));
  return true;
}

bool ReplyChannel::resolve_json_text(std::string json_text) { return answer(true, std::move(json_text)); }
bool ReplyChannel::reject_json_text(std::string json_text) { return answer(false, std::move(json_text)); }
bool ReplyChannel::reject(std::string_view message) {
  // The replace handler turns invalid UTF-8 in the message into U+FFFD, where the default one
  // would throw.
  return answer(false, json(std::string(message)).dump(-1, ' ', false, json::error_handler_t::replace));
}
bool ReplyChannel::answered() const { return state_ && state_->answered.load(); }

const std::string& ReplyChannel::command() const {
  static const std::string empty;
  return state_ ? state_->command : empty;
}

}  // namespace qh::platform
