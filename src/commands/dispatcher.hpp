#pragma once

// The command dispatcher: finds a page's call by its exact name, takes the arguments out of the
// invocation with the bridge's exact rejection texts, runs the body on the main thread (sync,
// inline) or as a task of the runtime (async), and answers the reply channel exactly once.
//
// The command table is the one list of commands the dispatcher reads. Each row says, besides the
// body: its kind, what the bridge takes for it in order (the application handle, registered shared
// objects by argument key and type, JSON arguments by key and type), and the JSON value of a
// successful call. A row is added like this:
//
//   table.add({"copy_operation_text", Kind::Sync,
//              {app_arg(), state_arg<UserSession>("session", "UserSession"),
//               json_arg("content", "string"), json_arg("context", "OperationContext")},
//              "null, or error text",
//              [](Call& c) -> CommandResult { ... }});
//
// - `args` in the order the body takes them; an empty list means the command takes nothing at all.
//   Types are written as the pages see them: string, bool, u32, u64, i64, f32, f64, optional T,
//   array of T, map of string to string, or a record's name.
// - `state_arg<T>(key, name)`: T is the C++ type the body looks up (`c.state<T>(key)`), name the
//   shared object's name as the pages' table gives it. `missing_shared_objects` uses T to list the
//   commands whose objects start-up did not register.
// - `result`: "null", "bool", "string", a record's name, ..., followed by ", or error text" when
//   the body can fail.
// - An async row whose body waits (a browser, a timer, the network) gives a coroutine body instead
//   (`co_body`, the `body` left empty): it runs on the runtime and holds no thread while it waits;
//   blocking work inside it goes through `co_await app.runtime().blocking(...)`. Other async
//   bodies run as tasks of the runtime's pool.
// - A body may only take the arguments its row declares (same key, same looked-up type):
//   `Call::state` and `Call::arg` refuse anything else, a programming error that the tests catch.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include <fmt/format.h>

#include "core/decode.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/app_handle.hpp"
#include "platform/invocation.hpp"

namespace qh::commands {

enum class Kind {
  Sync,      // runs to its end on the main thread while the dispatcher handles the call
  Inline,    // the same, with the steps carried out by the dispatcher itself
  Async,     // runs as a task of the runtime; the dispatcher returns at once
  AsyncOwn,  // async, for commands without arguments whose wrapper creates the task
};

std::string_view to_string(Kind kind);

// One entry of a command's argument list.
struct Arg {
  enum class Source { App, State, Json };
  Source source = Source::App;
  std::string key;   // "app" for the application handle
  std::string type;  // the shared object's name, or the JSON argument's type
  // State: the looked-up type, and whether an object of it is registered.
  std::type_index state_type = typeid(void);
  std::function<bool(const AppHandle&)> registered;

  // "[app]", "[state session: UserSession]" or "content: string".
  std::string describe() const;
};

inline Arg app_arg() { return Arg{Arg::Source::App, "app", "", typeid(void), nullptr}; }
template <class T>
Arg state_arg(std::string key, std::string type_name) {
  return Arg{Arg::Source::State, std::move(key), std::move(type_name), typeid(T),
             [](const AppHandle& app) { return app.state<T>() != nullptr; }};
}
inline Arg json_arg(std::string key, std::string type) {
  return Arg{Arg::Source::Json, std::move(key), std::move(type), typeid(void), nullptr};
}

struct CommandSpec;

// A body's answer: the success value (null for "no value") or a user-facing error text.
using CommandResult = Result<ojson>;

// The argument step of one call: every extraction produces the bridge's exact rejection text.
class Call {
 public:
  Call(std::string_view command, platform::Invocation& invocation, AppHandle app)
      : command_(command), invocation_(invocation), app_(std::move(app)) {}
  Call(const CommandSpec& spec, platform::Invocation& invocation, AppHandle app);

  std::string_view command() const { return command_; }
  // [app]: the application handle; never fails.
  const AppHandle& app() const { return app_; }
  const platform::Invocation& invocation() const { return invocation_; }

  // [state key: T]: the registered shared object of type T.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view key) const {
    if (auto undeclared = check_declared(Arg::Source::State, key, typeid(T))) return Err(std::move(*undeclared));
    auto object = app_.state<T>();
    if (!object) return Err(state_not_managed(key));
    return object;
  }

  // key: T, decoded from the arguments object. std::optional<T> gives none for a missing key.
  template <class T>
  Result<T> arg(std::string_view key) const {
    if (auto undeclared = check_declared(Arg::Source::Json, key, typeid(void), decode::is_optional<T>::value)) {
      return Err(std::move(*undeclared));
    }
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
  // An error text when the command's row does not declare this argument (for a JSON argument:
  // with the same optionality as the body takes it).
  std::optional<std::string> check_declared(Arg::Source source, std::string_view key, std::type_index type,
                                            bool optional = false) const;

  const CommandSpec* spec_ = nullptr;
  std::string_view command_;
  platform::Invocation& invocation_;
  AppHandle app_;
};

using Body = std::function<CommandResult(Call&)>;
// The body of an async command as a coroutine; the call outlives it.
using AsyncBody = std::function<rt::asio::awaitable<CommandResult>(Call&)>;

// An async body that waits on blocking calls (the network, a database, password hashing), run on
// the runtime's blocking pool: the call holds no task thread while it waits.
AsyncBody on_blocking_pool(Body body);

struct CommandSpec {
  std::string name;
  Kind kind = Kind::Sync;
  std::vector<Arg> args;
  std::string result;
  Body body;
  AsyncBody co_body;
  // False for rows added without their argument list and result (the table tests list them).
  bool described = true;

  // The argument list as one text: the entries' descriptions joined with "; ".
  std::string describe_args() const;
};

// The table of commands, looked up by exact name without allocating.
class CommandTable {
 public:
  // Registers a command; a name registered twice is a programming error (throws).
  void add(CommandSpec spec);
  // A row without its argument list and result (for test tables; the application's table
  // describes every row).
  void add(std::string name, Kind kind, Body body);
  const CommandSpec* find(std::string_view name) const;
  size_t size() const { return commands_.size(); }
  std::vector<std::string> names() const;
  const std::vector<CommandSpec>& rows() const { return commands_; }

 private:
  std::vector<CommandSpec> commands_;
  // by_length_[n] lists the indices of the names of n bytes.
  std::vector<std::vector<size_t>> by_length_;
};

// "command: key (Type)" for every shared object that a command takes and that is not registered.
std::vector<std::string> missing_shared_objects(const CommandTable& table, const AppHandle& app);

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

// Writes a body's result as the call's answer: success with the value's JSON text (invalid UTF-8
// replaced); failure with the error text as a JSON string; a value that cannot be written rejects
// with the writer's text.
void answer(platform::ReplyChannel& reply, const CommandResult& result);

}  // namespace qh::commands
