/*
 * Carries a page's command call from its name to one answer on its reply channel. The dispatcher
 * looks the name up in the table, then runs the row's body in place for sync and inline kinds, or
 * hands it to the runtime for async ones. The body pulls its arguments through a Call, which
 * checks them against the row and builds the rejection texts. Async work keeps a shared reference
 * to the table, because the row it uses is a plain pointer into it.
 */
#include "commands/dispatcher.hpp"

#include <stdexcept>

#include "core/log.hpp"

namespace qh::commands {

namespace {
constexpr std::string_view kLogTarget = "commands::dispatcher";
}  // namespace

std::string_view to_string(Kind kind) {
  switch (kind) {
    case Kind::Sync:
      return "sync";
    case Kind::Inline:
      return "inline";
    case Kind::Async:
      return "async";
    case Kind::AsyncOwn:
      return "async (own wrapper)";
  }
  // Reached only for a value outside the enumeration, since each kind returns above.
  return "?";
}

std::string Arg::describe() const {
  switch (source) {
    case Source::App:
      return "[app]";
    case Source::State:
      return fmt::format("[state {}: {}]", key, type);
    case Source::Json:
      return fmt::format("{}: {}", key, type);
  }
  return "?";
}

std::string CommandSpec::describe_args() const {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += "; ";
    out += a.describe();
  }
  return out;
}

Call::Call(const CommandSpec& spec, platform::Invocation& invocation, AppHandle app)
    : spec_(&spec), command_(spec.name), invocation_(invocation), app_(std::move(app)) {}

std::optional<std::string> Call::check_declared(Arg::Source source, std::string_view key, std::type_index type,
                                                bool optional) const {
  // The check is skipped for a Call built from a bare command name and for rows added without
  // their argument list.
  if (!spec_ || !spec_->described) return std::nullopt;
  for (const auto& a : spec_->args) {
    if (a.source != source || a.key != key) continue;
    if (source == Arg::Source::State && a.state_type == type) return std::nullopt;
    // Only optionality is compared here, read from the type text: a row saying "optional string"
    // accepts a std::optional argument and refuses a plain one.
    if (source == Arg::Source::Json && a.type.starts_with("optional ") == optional) return std::nullopt;
  }
  QH_ERROR(kLogTarget, "command {} takes the undeclared argument {}", command_, key);
  return fmt::format("Internal error: command `{}` takes the argument `{}` that its table row does not declare",
                     command_, key);
}

std::string Call::invalid_args(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string Call::state_not_managed(std::string_view key) const {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. Register the shared object at start-up before "
      "this command is used.",
      key, command_);
}

// An empty return means no failure, not that a value was found: an absent optional argument gives
// an empty return with `value` still null. A key present with JSON null gives a non-null pointer
// and goes on to the decoder.
std::optional<std::string> Call::lookup(std::string_view key, bool optional, const json*& value) const {
  value = nullptr;
  if (std::holds_alternative<std::vector<std::uint8_t>>(invocation_.payload)) {
    return invalid_args(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         command_, key));
  }
  const json& args = std::get<json>(invocation_.payload);
  // A payload that is JSON but not an object counts as having no keys, so optional arguments are
  // absent and required ones are rejected below.
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) {
      value = &*it;
      return std::nullopt;
    }
  }
  if (optional) return std::nullopt;
  return invalid_args(key, fmt::format("command {} missing required key {}", command_, key));
}

void CommandTable::add(CommandSpec spec) {
  if (find(spec.name)) throw std::logic_error("command registered twice: " + spec.name);
  const bool async = spec.kind == Kind::Async || spec.kind == Kind::AsyncOwn;
  // Equal truth values mean that both bodies are set or both are empty; either is refused, as is a
  // coroutine on a sync or inline row.
  if (static_cast<bool>(spec.body) == static_cast<bool>(spec.co_body) || (spec.co_body && !async)) {
    throw std::logic_error("command needs one body (a coroutine only when async): " + spec.name);
  }
  size_t len = spec.name.size();
  // Buckets are indexed by name length: a first name of 19 bytes grows the list to 20 entries, 0
  // to 19.
  if (by_length_.size() <= len) by_length_.resize(len + 1);
  // The size before the append is the new row's index. Indices stay valid when `commands_`
  // reallocates, but a pointer obtained from `find` may not survive a later `add`.
  by_length_[len].push_back(commands_.size());
  commands_.push_back(std::move(spec));
}

void CommandTable::add(std::string name, Kind kind, Body body) {
  CommandSpec spec{std::move(name), kind, {}, "", std::move(body)};
  // Turns off the declared-argument check, which would otherwise refuse every argument against the
  // empty list.
  spec.described = false;
  add(std::move(spec));
}

std::vector<std::string> missing_shared_objects(const CommandTable& table, const AppHandle& app) {
  std::vector<std::string> out;
  for (const auto& row : table.rows()) {
    for (const auto& a : row.args) {
      // A state entry without a probe function counts as missing too. An object taken by several
      // commands is listed once for each.
      if (a.source == Arg::Source::State && !(a.registered && a.registered(app))) {
        out.push_back(fmt::format("{}: {} ({})", row.name, a.key, a.type));
      }
    }
  }
  return out;
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  // Covers an empty table and names longer than any registered one, and keeps the index below in
  // range.
  if (name.size() >= by_length_.size()) return nullptr;
  for (size_t index : by_length_[name.size()]) {
    if (commands_[index].name == name) return &commands_[index];
  }
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& c : commands_) out.push_back(c.name);
  return out;
}

void answer(platform::ReplyChannel& reply, const CommandResult& result) {
  if (!result) {
    reply.reject(result.error());
    return;
  }
  std::string text;
  try {
    // Text that is not valid UTF-8 (a path, say) is written with replacement characters.
    text = result->dump(-1, ' ', false, ojson::error_handler_t::replace);
  } catch (const std::exception& e) {
    reply.reject(e.what());
    return;
  }
  // Kept outside the try block so that an exception from resolving cannot lead to a second answer
  // through `reject`.
  reply.resolve_json_text(std::move(text));
}

void run_command(const CommandSpec& spec, platform::Invocation& invocation, const AppHandle& app) {
  Call call(spec, invocation, app);
  CommandResult result;
  try {
    result = spec.body(call);
  } catch (const std::exception& e) {
    QH_ERROR(kLogTarget, "command {} failed unexpectedly: {}", spec.name, e.what());
    // An exception becomes an ordinary error result, so the page still gets its answer from the
    // single call below.
    result = Err(std::string("Internal error: ") + e.what());
  }
  answer(invocation.reply, result);
}

AsyncBody on_blocking_pool(Body body) {
  return [body = std::move(body)](Call& call) -> rt::asio::awaitable<CommandResult> {
    // The closure refers to `body` and `call` instead of copying them, so both must outlive the
    // await. `body` lives in the function object stored in the row, which the running command
    // keeps alive through the table.
    auto work = call.app().runtime().blocking([&body, &call] { return body(call); });
    co_return co_await std::move(work);
  };
}

namespace {

// An async call whose body is a coroutine: the invocation (and the table that holds its row) live
// in this frame until it is answered.
rt::asio::awaitable<void> run_coroutine_command([[maybe_unused]] std::shared_ptr<const CommandTable> table,
                                                const CommandSpec* spec, AppHandle app,
                                                platform::Invocation invocation) {
  // The Call refers to this frame's invocation, so it must not outlive the frame.
  Call call(*spec, invocation, app);
  CommandResult result;
  try {
    auto body = spec->co_body(call);
    result = co_await std::move(body);
  } catch (const std::exception& e) {
    QH_ERROR(kLogTarget, "command {} failed unexpectedly: {}", spec->name, e.what());
    result = Err(std::string("Internal error: ") + e.what());
  }
  answer(invocation.reply, result);
}

}  // namespace

Dispatcher::Dispatcher(AppHandle app, std::shared_ptr<const CommandTable> table)
    : app_(std::move(app)), table_(std::move(table)) {}

bool Dispatcher::app_invoke_handler(platform::Invocation&& invocation) {
  const CommandSpec* spec = table_->find(invocation.command);
  // Returning before any move leaves the invocation intact for the caller.
  if (!spec) return false;
  switch (spec->kind) {
    case Kind::Sync:
    case Kind::Inline:
      run_command(*spec, invocation, app_);
      break;
    case Kind::Async:
    case Kind::AsyncOwn:
      if (spec->co_body) {
        app_.runtime().co_spawn(run_coroutine_command(table_, spec, app_, std::move(invocation)));
        break;
      }
      // The task owns the invocation and copies of the table pointer and the handle, as this
      // function returns before the body has to finish.
      app_.runtime().spawn(
          [table = table_, spec, app = app_, inv = std::move(invocation)]() mutable { run_command(*spec, inv, app); });
      break;
  }
  // True says the command exists, even if its body fails; that failure travels through the reply
  // channel.
  return true;
}

}  // namespace qh::commands
