#pragma once
// Shortcut bindings: checking shortcut texts, registering bindings with the global-shortcut
// service, the binding commands' bodies, and the handler that runs a binding's action.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/global_shortcut.hpp"
#include "settings.hpp"

namespace qh {
class AppHandle;
}

namespace qh::shortcut {

using settings::ShortcutBinding;

// Binding id to whether that binding's toggle is on; used for bindings other than "transcribe".
// Registered once at start-up with an empty map.
class ShortcutToggleStates {
 public:
  // The binding's flag, created off when missing.
  bool get_or_create(const std::string& binding_id);
  void set(const std::string& binding_id, bool on);
  // Sets every entry off and keeps the keys.
  void set_all_off();
  std::map<std::string, bool> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool> states_;
};

// Answer of change_binding and reset_binding.
struct BindingResponse {
  bool success = false;
  std::optional<ShortcutBinding> binding;
  std::optional<std::string> error;
};
ojson to_json(const BindingResponse& r);

// Accepts a text as soon as one of its "+"-separated parts is not a modifier word; fails with
// "Shortcut must contain at least one non-modifier key" otherwise.
Result<void> validate_shortcut_string(std::string_view text);

// Registers `binding.current_binding` with a handler that runs `handle_shortcut_event`.
Result<void> register_shortcut(const AppHandle& app, const ShortcutBinding& binding);
Result<void> unregister_shortcut(const AppHandle& app, const ShortcutBinding& binding);

// Binding commands. A failed change leaves both the stored record and the registration of the
// previous shortcut as they were.
Result<BindingResponse> change_binding(const AppHandle& app, const std::string& id, const std::string& text);
Result<BindingResponse> reset_binding(const AppHandle& app, const std::string& id);
Result<void> suspend_binding(const AppHandle& app, const std::string& id);
Result<void> resume_binding(const AppHandle& app, const std::string& id);

// Runs the binding's action for one event of the shortcut it was registered for.
void handle_shortcut_event(const AppHandle& app, const std::string& binding_id, const platform::Shortcut& registered,
                           const platform::Shortcut& fired, platform::ShortcutState state);

// Start-up: stores a usable, migrated settings record and registers every binding.
void init_shortcuts(const AppHandle& app);

}  // namespace qh::shortcut
