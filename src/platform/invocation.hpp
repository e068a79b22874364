#pragma once

// What the webview shell hands to the core for one call of a page: the command name, the
// arguments, the calling window and the one-shot reply path of the page's pending promise.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "platform/capabilities.hpp"

namespace qh::platform {

// Answered exactly once: resolve with a JSON value or reject with a JSON value (for every
// failure of the core, a JSON string holding the message). Copies share the one answer.
class ReplyChannel {
 public:
  // ok, JSON text of the value or of the rejection reason.
  using Responder = std::function<void(bool ok, std::string json_text)>;

  ReplyChannel() = default;
  ReplyChannel(std::string command, Responder responder);

  // False when the channel was already answered (the second answer is dropped).
  bool resolve_json_text(std::string json_text);
  bool reject_json_text(std::string json_text);
  bool reject(std::string_view message);
  bool answered() const;
  const std::string& command() const;

 private:
  struct State {
    std::string command;
    Responder responder;
    std::atomic<bool> answered{false};
  };
  bool answer(bool ok, std::string text);
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  // Normally a JSON value (an object keyed by camelCase argument names); a page can also send a
  // raw byte payload.
  std::variant<json, std::vector<std::uint8_t>> payload = json::object();
  // Label of the calling window.
  std::string window_label;
  ReplyChannel reply;
  // Set by the shell for a granted facility call: the scopes it may act within.
  std::optional<capabilities::Admission> admission;
};

}  // namespace qh::platform
