/*
 * Connects the key combinations in the settings with the actions they run. Registering a binding
 * checks its text, has the platform service parse it and hands over a handler that carries the
 * binding's id. Events come back through that handler, which looks the action up by id and picks
 * start, stop or nothing from the recording status, the push-to-talk setting or a stored toggle
 * flag. Changing a binding keeps the settings record and the registration in step by undoing
 * earlier steps when a later one fails.
 */
#include "shortcut.hpp"

#include <array>

#include <fmt/format.h>

#include "actions.hpp"
#include "core/log.hpp"
#include "platform/app_handle.hpp"
#include "ports/companion_windows.hpp"
#include "ports/settings_services.hpp"

namespace qh::shortcut {

namespace {

constexpr const char* kLogTarget = "shortcut";

// Compared with parts already turned to lower case, so entries must be lower case. The size has to
// match the word count: a larger array would hold an empty word that matches an empty part.
constexpr std::array<std::string_view, 11> kModifierWords = {"alt",   "cmd",    "win",     "ctrl",    "meta",   "shift",
                                                             "super", "option", "control", "command", "windows"};

Result<std::shared_ptr<platform::GlobalShortcutService>> shortcut_service(const AppHandle& app) {
  auto service = app.state<platform::GlobalShortcutService>();
  if (!service) return std::unexpected(std::string("The global shortcut service is not available"));
  return service;
}

// A refusal given as an ordinary answer with `success` false. change_binding keeps the error side
// of the Result for a text that fails validation and for a failed store.
BindingResponse failed(std::string error) { return BindingResponse{false, std::nullopt, std::move(error)}; }

}  // namespace

// ---- Toggle states -----------------------------------------------------------------------------

bool ShortcutToggleStates::get_or_create(const std::string& binding_id) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing flag alone, so asking does not switch a running toggle off.
  return states_.try_emplace(binding_id, false).first->second;
}

void ShortcutToggleStates::set(const std::string& binding_id, bool on) {
  std::lock_guard lock(mutex_);
  states_[binding_id] = on;
}

void ShortcutToggleStates::set_all_off() {
  std::lock_guard lock(mutex_);
  for (auto& [id, on] : states_) on = false;
}

std::map<std::string, bool> ShortcutToggleStates::snapshot() const {
  std::lock_guard lock(mutex_);
  return states_;
}

// The binding and error keys are written as null when absent, so a reader finds the same shape on
// success and on failure.
ojson to_json(const BindingResponse& r) {
  ojson out = ojson::object();
  out["success"] = r.success;
  out["binding"] = r.binding ? settings::to_json(*r.binding) : ojson(nullptr);
  out["error"] = r.error ? ojson(*r.error) : ojson(nullptr);
  return out;
}

// ---- Registration ------------------------------------------------------------------------------

Result<void> validate_shortcut_string(std::string_view text) {
  // Walks the parts from the left and accepts at the first that is no modifier word:
  // "Ctrl+Shift+A" passes at "a", while "Ctrl+Shift" runs out of parts and fails. An empty part is
  // no modifier word either, so "" and "Ctrl+" pass here and are left to the service's parser.
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    auto part = settings::trim_unicode_space(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    std::string lower(part);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (std::ranges::find(kModifierWords, std::string_view(lower)) == kModifierWords.end()) return {};
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return std::unexpected(std::string("Shortcut must contain at least one non-modifier key"));
}

Result<void> register_shortcut(const AppHandle& app, const ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  if (auto valid = validate_shortcut_string(text); !valid) {
    QH_ERROR(kLogTarget, "_register_shortcut validation error for binding '{}': {}", text, valid.error());
    return valid;
  }
  auto service = QH_TRY(shortcut_service(app));
  auto parsed = service->parse(text);
  if (!parsed) {
    auto message = fmt::format("Failed to parse shortcut '{}': {}", text, parsed.error());
    QH_ERROR(kLogTarget, "_register_shortcut parse error: {}", message);
    return std::unexpected(message);
  }
  // The check does not ask who holds the shortcut, so a binding's own old registration counts too.
  // This is why change_binding unregisters first; otherwise setting the same text again would be
  // refused.
  if (service->is_registered(*parsed)) {
    auto message = fmt::format("Shortcut '{}' is already in use", text);
    QH_ERROR(kLogTarget, "_register_shortcut duplicate error: {}", message);
    return std::unexpected(message);
  }
  // The handler outlives this call, so it holds copies. The id is the binding's own `id` field,
  // not the key it is stored under, and later selects the action.
  auto handler = [app, id = binding.id, registered = *parsed](const platform::Shortcut& fired,
                                                              platform::ShortcutState state) {
    handle_shortcut_event(app, id, registered, fired, state);
  };
  if (auto done = service->register_shortcut(*parsed, std::move(handler)); !done) {
    auto message = fmt::format("Couldn't register shortcut '{}': {}", text, done.error());
    QH_ERROR(kLogTarget, "_register_shortcut registration error: {}", message);
    return std::unexpected(message);
  }
  return {};
}

// Finds the registration by parsing the text again, so the binding passed in must still carry the
// text that was registered. A text that does not parse is an error and removes nothing.
Result<void> unregister_shortcut(const AppHandle& app, const ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  auto service = QH_TRY(shortcut_service(app));
  auto parsed = service->parse(text);
  if (!parsed) {
    auto message = fmt::format("Failed to parse shortcut '{}' for unregistration: {}", text, parsed.error());
    QH_ERROR(kLogTarget, "_unregister_shortcut parse error: {}", message);
    return std::unexpected(message);
  }
  if (auto done = service->unregister(*parsed); !done) {
    auto message = fmt::format("Failed to unregister shortcut '{}': {}", text, done.error());
    QH_ERROR(kLogTarget, "_unregister_shortcut error: {}", message);
    return std::unexpected(message);
  }
  return {};
}

// ---- Binding commands --------------------------------------------------------------------------

Result<BindingResponse> change_binding(const AppHandle& app, const std::string& id, const std::string& text) {
  // This is a local copy. The stored record changes in the last step, so a failure before that
  // needs only the registration put back.
  auto bindings = settings::read_bindings(app);
  auto it = bindings.find(id);
  if (it == bindings.end()) {
    auto message = fmt::format("Binding with id '{}' not found", id);
    QH_ERROR(kLogTarget, "change_binding error: {}", message);
    return failed(message);
  }
  const ShortcutBinding previous = it->second;

  // Check the new text before touching the registration, so a refused text leaves the previous
  // shortcut working.
  if (auto valid = validate_shortcut_string(text); !valid) {
    QH_ERROR(kLogTarget, "change_binding validation error: {}", valid.error());
    return std::unexpected(valid.error());
  }

  // A failure here is logged but does not end the command, so a previous text that does not parse
  // can still be replaced. `removed` is kept for restore_previous.
  auto removed = unregister_shortcut(app, previous);
  if (!removed) {
    QH_ERROR(kLogTarget, "change_binding error: {}", fmt::format("Failed to unregister shortcut: {}", removed.error()));
  }

  // Puts the previous shortcut back, as it was before this command.
  auto restore_previous = [&] {
    // With nothing removed there is nothing to put back. Registering anyway could hit the
    // already-in-use check or activate a shortcut that was not active before.
    if (!removed) return;
    if (auto restored = register_shortcut(app, previous); !restored) {
      QH_ERROR(kLogTarget, "change_binding error: {}", fmt::format("Failed to restore shortcut: {}", restored.error()));
    }
  };

  ShortcutBinding updated = previous;
  updated.current_binding = text;
  if (auto registered = register_shortcut(app, updated); !registered) {
    auto message = fmt::format("Failed to register shortcut: {}", registered.error());
    QH_ERROR(kLogTarget, "change_binding error: {}", message);
    restore_previous();
    return failed(message);
  }

  // Stored after the registration, so a shortcut the service refused is not written to the
  // settings.
  auto stored = settings::update_settings(app, [&](settings::AppSettings& s) -> Result<void> {
    s.bindings[id] = updated;
    return {};
  });
  if (!stored) {
    // The record still names the previous shortcut: make the registration match it again.
    QH_ERROR(kLogTarget, "change_binding error: Failed to store the binding: {}", stored.error());
    // The new shortcut is dropped before the old one returns. If both have the same text, the
    // reverse order would fail the already-in-use check.
    if (auto dropped = unregister_shortcut(app, updated); !dropped) {
      QH_ERROR(kLogTarget, "change_binding error: {}",
               fmt::format("Failed to unregister shortcut: {}", dropped.error()));
    }
    restore_previous();
    return std::unexpected(stored.error());
  }
  return BindingResponse{true, updated, std::nullopt};
}

Result<BindingResponse> reset_binding(const AppHandle& app, const std::string& id) {
  auto bindings = settings::read_bindings(app);
  auto it = bindings.find(id);
  // change_binding looks the id up before it checks the text, so it gives the "not found" answer
  // here.
  if (it == bindings.end()) return change_binding(app, id, "");
  return change_binding(app, id, it->second.default_binding);
}

// Takes the shortcut out of the service but leaves the record alone, so resume_binding can
// register it again from the settings. An unknown id counts as done in both.
Result<void> suspend_binding(const AppHandle& app, const std::string& id) {
  auto bindings = settings::read_bindings(app);
  auto it = bindings.find(id);
  if (it == bindings.end()) return {};
  if (auto done = unregister_shortcut(app, it->second); !done) {
    QH_ERROR(kLogTarget, "suspend_binding error for id '{}': {}", id, done.error());
    return done;
  }
  return {};
}

// Fails if the shortcut is still registered, for example when no suspend came before.
Result<void> resume_binding(const AppHandle& app, const std::string& id) {
  auto bindings = settings::read_bindings(app);
  auto it = bindings.find(id);
  if (it == bindings.end()) return {};
  if (auto done = register_shortcut(app, it->second); !done) {
    QH_ERROR(kLogTarget, "resume_binding error for id '{}': {}", id, done.error());
    return done;
  }
  return {};
}

// ---- Handler -----------------------------------------------------------------------------------

void handle_shortcut_event(const AppHandle& app, const std::string& binding_id, const platform::Shortcut& registered,
                           const platform::Shortcut& fired, platform::ShortcutState state) {
  if (fired != registered) return;
  const std::string text = fired.to_string();
  // Read at each event, so a changed setting applies without registering the shortcuts again.
  const bool push_to_talk = settings::read_settings(app).push_to_talk;
  const bool pressed = state == platform::ShortcutState::Pressed;

  const auto& actions = actions::ACTION_MAP();
  auto found = actions.find(binding_id);
  if (found == actions.end()) {
    QH_WARN(kLogTarget, "Warning: No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', State: {}",
            binding_id, text, platform::to_string(state));
    return;
  }
  const auto& action = found->second;

  // This binding follows the recording status instead of a toggle flag, so it also sees a
  // recording started or ended by other means. Paused is tested first, so releasing the key then
  // does nothing, whatever is_recording says.
  if (binding_id == "transcribe") {
    auto recording = app.state<settings::RecordingStatus>();
    const bool paused = recording && recording->is_paused();
    const bool active = recording && recording->is_recording();
    if (paused) {
      if (pressed) {
        (void)companion_windows(app)->pause_visit(app, false);
      }
      return;
    }
    if (active) {
      // With push-to-talk on, the release finishes the recording (false != true) and a press is
      // ignored. With it off, the press finishes it (true != false) and the release is ignored.
      if (pressed != push_to_talk) actions::finish_recording(app);
      return;
    }
    if (pressed) (void)action->start(app, binding_id, text);
    return;
  }

  if (push_to_talk) {
    if (pressed) {
      (void)action->start(app, binding_id, text);
    } else {
      action->stop(app, binding_id, text);
    }
    return;
  }

  // In toggle mode only presses count; acting on the release too would undo the press at once.
  if (!pressed) return;
  auto toggles = app.state<ShortcutToggleStates>();
  if (!toggles) {
    QH_ERROR(kLogTarget, "Failed to lock toggle state manager");
    return;
  }
  // Each toggle call locks for itself, so the action runs without the mutex held.
  if (toggles->get_or_create(binding_id)) {
    toggles->set(binding_id, false);
    action->stop(app, binding_id, text);
    return;
  }
  // The flag goes on only after a successful start; otherwise the next press would stop an action
  // that never began.
  if (action->start(app, binding_id, text)) toggles->set(binding_id, true);
}

void init_shortcuts(const AppHandle& app) {
  const auto s = settings::ensure_stored_settings(app);
  // A binding that cannot be registered, say because an earlier one has the same shortcut, is
  // logged and the others still get theirs.
  for (const auto& [key, binding] : s.bindings) {
    if (auto done = register_shortcut(app, binding); !done) {
      QH_ERROR(kLogTarget, "Failed to register shortcut {} during init: {}", key, done.error());
    }
  }
}

}  // namespace qh::shortcut
