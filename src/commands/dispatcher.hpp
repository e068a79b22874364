#pragma once

// The command dispatcher: finds a page's call by its exact name, takes the arguments out of the
// invocation with the bridge's exact rejection texts, runs the body on the main thread (sync,
// inline) or as a task of the runtime (async), and answers the reply channel exactly once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/decode.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app_handle.hpp"
#include "platform/invocation.hpp"

namespace qh::commands {

enum class Kind {
  Sync,      // runs to its end on the main thread while the dispatcher handles the call
  Inline,    // the same, with the steps carried out by the dispatcher itself
  Async,     // runs as a task of the runtime; the dispatcher returns at once
  AsyncOwn,  // async, for commands without arguments whose wrapper creates the task
};

// A body's answer: the success value (null for "no value") or a user-facing error text.
using CommandResult = Result<ojson>;

// The argument step of one call: every extraction produces the bridge's exact rejection text.
class Call {
 public:
  Call(std::string_view command, platform::Invocation& invocation, AppHandle app)
      : command_(command), invocation_(invocation), app_(std::move(app)) {}

  std::string_view command() const { return command_; }
  // [app]: the application handle; never fails.
  const AppHandle& app() const { return app_; }
  const platform::Invocation& invocation() const { return invocation_; }

  // [state key: T]: the registered shared object of type T.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view key) const {
    auto object = app_.state<T>();
    if (!object) return Err(state_not_managed(key));
    return object;
  }

  // key: T, decoded from the arguments object. std::optional<T> gives none for a missing key.
  template <class T>
  Result<T> arg(std::string_view key) const {
    const json* value = nullptr;
    if (auto failure = lookup(key, decode::is_optional<T>::value, value)) return Err(std::move(*failure));
    if (!value) {
      if constexpr (decode::is_optional<T>::value) return T{};
    }
    auto decoded = decode::Decoder<T>::decode(*value);
    if (!decoded) return Err(invalid_args(key, decoded.error()));
    return std::move(*decoded);
  }

  // "invalid args `{key}` for command `{command}`: {reason}"
  std::string invalid_args(std::string_view key, std::string_view reason) const;
  std::string state_not_managed(std::string_view key) const;

 private:
  // Finds the value stored under `key`; answers a rejection text, or leaves `value` null when an
  // optional argument is absent.
  std::optional<std::string> lookup(std::string_view key, bool optional, const json*& value) const;

  std::string_view command_;
  platform::Invocation& invocation_;
  AppHandle app_;
};

using Body = std::function<CommandResult(Call&)>;

struct CommandSpec {
  std::string name;
  Kind kind;
  Body body;
};

// The table of commands, looked up by exact name without allocating.
class CommandTable {
 public:
  // Registers a command; a name registered twice is a programming error (throws).
  void add(std::string name, Kind kind, Body body);
  const CommandSpec* find(std::string_view name) const;
  size_t size() const { return commands_.size(); }
  std::vector<std::string> names() const;

 private:
  std::vector<CommandSpec> commands_;
  // by_length_[n] lists the indices of the names of n bytes.
  std::vector<std::vector<size_t>> by_length_;
};

class Dispatcher {
 public:
  Dispatcher(AppHandle app, std::shared_ptr<const CommandTable> table);

  // Answers true when the name is a command; the call then belongs to it and is answered by it.
  // Answers false for any other name without touching the invocation (the shell rejects it with
  // "Command <name> not found").
  bool app_invoke_handler(platform::Invocation&& invocation);

  const CommandTable& table() const { return *table_; }

 private:
  AppHandle app_;
  std::shared_ptr<const CommandTable> table_;
};

// Runs one command's body on the calling thread and answers its reply channel.
void run_command(const CommandSpec& spec, platform::Invocation& invocation, const AppHandle& app);

// Writes a body's result as the call's answer: success with the value's JSON text; failure with
// the error text as a JSON string; a value that cannot be written rejects with the writer's text.
void answer(platform::ReplyChannel& reply, const CommandResult& result);

}  // namespace qh::commands
