#include "commands/dispatcher.hpp"

#include <stdexcept>

#include "core/log.hpp"

namespace qh::commands {

std::string Call::invalid_args(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string Call::state_not_managed(std::string_view key) const {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. Register the shared object at start-up before "
      "this command is used.",
      key, command_);
}

std::optional<std::string> Call::lookup(std::string_view key, bool optional, const json*& value) const {
  value = nullptr;
  if (std::holds_alternative<std::vector<std::uint8_t>>(invocation_.payload)) {
    return invalid_args(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         command_, key));
  }
  const json& args = std::get<json>(invocation_.payload);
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

void CommandTable::add(std::string name, Kind kind, Body body) {
  if (find(name)) throw std::logic_error("command registered twice: " + name);
  size_t len = name.size();
  if (by_length_.size() <= len) by_length_.resize(len + 1);
  by_length_[len].push_back(commands_.size());
  commands_.push_back({std::move(name), kind, std::move(body)});
}

const CommandSpec* CommandTable::find(std::string_view name) const {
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
    text = result->dump();
  } catch (const std::exception& e) {
    reply.reject(e.what());
    return;
  }
  reply.resolve_json_text(std::move(text));
}

void run_command(const CommandSpec& spec, platform::Invocation& invocation, const AppHandle& app) {
  Call call(spec.name, invocation, app);
  CommandResult result;
  try {
    result = spec.body(call);
  } catch (const std::exception& e) {
    QH_ERROR("ipc", "command {} failed unexpectedly: {}", spec.name, e.what());
    result = Err(std::string("Internal error: ") + e.what());
  }
  answer(invocation.reply, result);
}

Dispatcher::Dispatcher(AppHandle app, std::shared_ptr<const CommandTable> table)
    : app_(std::move(app)), table_(std::move(table)) {}

bool Dispatcher::app_invoke_handler(platform::Invocation&& invocation) {
  const CommandSpec* spec = table_->find(invocation.command);
  if (!spec) return false;
  switch (spec->kind) {
    case Kind::Sync:
    case Kind::Inline:
      run_command(*spec, invocation, app_);
      break;
    case Kind::Async:
    case Kind::AsyncOwn:
      app_.runtime().spawn([table = table_, spec, app = app_, inv = std::move(invocation)]() mutable {
        run_command(*spec, inv, app);
      });
      break;
  }
  return true;
}

}  // namespace qh::commands
