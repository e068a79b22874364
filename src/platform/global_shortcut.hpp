#pragma once
// Global shortcuts: the shortcut grammar and the service that registers system-wide shortcuts.
//
// A backend calls a registration's handler with `Pressed` on the main thread and with `Released`
// from a short-lived thread of its own that waits until the key is up.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qh::platform {

// Modifier bits of a shortcut.
enum Modifier : std::uint8_t {
  kShift = 1U << 0U,
  kControl = 1U << 1U,
  kAlt = 1U << 2U,
  kSuper = 1U << 3U,
};

// A parsed shortcut: modifiers and one key, named as in the UI Events "code" list
// ("KeyA", "Digit1", "Space", "ArrowUp", "Numpad0", "F5", ...).
struct Shortcut {
  std::uint8_t modifiers = 0;
  std::string key;

  // Text form: the modifiers present in the order shift, control, alt, super, each followed by
  // "+", then the key's name ("control+Space").
  std::string to_string() const;

  friend bool operator==(const Shortcut&, const Shortcut&) = default;
  friend auto operator<=>(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState : std::uint8_t { Pressed, Released };

// "Pressed" or "Released".
std::string_view to_string(ShortcutState state);

// Parses a shortcut text such as "ctrl+space" or "Shift + F5": tokens split at "+", modifiers
// first, exactly one key last, compared without regard to case. A text without "+" is a single key
// and is not trimmed.
Result<Shortcut> parse_shortcut(std::string_view text);

// The global-shortcut facility of the shell. Registered with the application's shared objects.
class GlobalShortcutService {
 public:
  using Handler = std::function<void(const Shortcut&, ShortcutState)>;

  virtual ~GlobalShortcutService() = default;

  Result<Shortcut> parse(std::string_view text) const { return parse_shortcut(text); }

  // Whether this process already holds a registration of `shortcut`.
  virtual bool is_registered(const Shortcut& shortcut) const = 0;

  // Registers `shortcut`; `handler` receives each of its events until it is unregistered.
  virtual Result<void> register_shortcut(const Shortcut& shortcut, Handler handler) = 0;

  // Removes the registration; fails when `shortcut` is not registered.
  virtual Result<void> unregister(const Shortcut& shortcut) = 0;
};

}  // namespace qh::platform
