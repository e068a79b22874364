/*
 * Turns shortcut text such as "Ctrl+Shift+a" into modifier bits plus one key code, and turns that
 * pair back into text. Parsing splits at each "+", upper-cases the pieces and looks them up in two
 * fixed tables, one for modifiers and one for keys, so spelling variants end in the same value.
 * The first piece that breaks a rule ends the parse with a message quoting it or the whole text.
 * The written form uses names the parser accepts, so a parsed shortcut survives the trip to text
 * and back.
 */
#include "platform/global_shortcut.hpp"

#include <algorithm>
#include <initializer_list>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace qh::platform {

namespace {

// The tables hold upper-case tokens only, so text must pass through here before a lookup. The
// lambda takes unsigned char because toupper is undefined for negative char values, which bytes of
// non-ASCII text can be.
std::string upper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Returns a view into the same characters, valid only as long as the caller's text; blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Expects an upper-case token. The "command or control" spellings mean Control on every platform
// here, while plain CMD and COMMAND mean Super.
std::optional<std::uint8_t> modifier_of(const std::string& token) {
  static const std::unordered_map<std::string, std::uint8_t> kModifiers = {
      {"ALT", kAlt},
      {"OPTION", kAlt},
      {"CTRL", kControl},
      {"CONTROL", kControl},
      {"CMDORCTRL", kControl},
      {"CMDORCONTROL", kControl},
      {"COMMANDORCTRL", kControl},
      {"COMMANDORCONTROL", kControl},
      {"SHIFT", kShift},
      {"SUPER", kSuper},
      {"CMD", kSuper},
      {"COMMAND", kSuper},
  };
  auto it = kModifiers.find(token);
  if (it == kModifiers.end()) return std::nullopt;
  return it->second;
}

// Maps each accepted upper-case token to its key code. Built on the first call and unchanged
// afterwards, so the returned reference stays valid for later lookups.
const std::unordered_map<std::string, std::string>& key_names() {
  static const std::unordered_map<std::string, std::string> kKeys = [] {
    std::unordered_map<std::string, std::string> m;
    for (char c = 'A'; c <= 'Z'; ++c) {
      std::string code = std::string("Key") + c;
      m[std::string(1, c)] = code;
      // The code's own name is a token too, so "KeyA" written by to_string parses again.
      m["KEY" + std::string(1, c)] = code;
    }
    for (char c = '0'; c <= '9'; ++c) {
      std::string code = std::string("Digit") + c;
      m[std::string(1, c)] = code;
      m["DIGIT" + std::string(1, c)] = code;
      // A bare digit is the main row and a NUM prefix the keypad: "5" gives Digit5, "NUM5" gives
      // Numpad5.
      m["NUM" + std::string(1, c)] = std::string("Numpad") + c;
      m["NUMPAD" + std::string(1, c)] = std::string("Numpad") + c;
    }
    for (int f = 1; f <= 24; ++f) m[fmt::format("F{}", f)] = fmt::format("F{}", f);
    const std::initializer_list<std::pair<const char*, const char*>> named = {
        {"`", "Backquote"},
        {"-", "Minus"},
        {"=", "Equal"},
        {"[", "BracketLeft"},
        {"]", "BracketRight"},
        {"\\", "Backslash"},
        {";", "Semicolon"},
        {"'", "Quote"},
        {",", "Comma"},
        {".", "Period"},
        {"/", "Slash"},
        {"BACKQUOTE", "Backquote"},
        {"BACKSLASH", "Backslash"},
        {"BRACKETLEFT", "BracketLeft"},
        {"BRACKETRIGHT", "BracketRight"},
        {"COMMA", "Comma"},
        {"EQUAL", "Equal"},
        {"MINUS", "Minus"},
        {"PERIOD", "Period"},
        {"QUOTE", "Quote"},
        {"SEMICOLON", "Semicolon"},
        {"SLASH", "Slash"},
        {"BACKSPACE", "Backspace"},
        {"CAPSLOCK", "CapsLock"},
        {"ENTER", "Enter"},
        {"SPACE", "Space"},
        {"TAB", "Tab"},
        {"DELETE", "Delete"},
        {"END", "End"},
        {"HOME", "Home"},
        {"INSERT", "Insert"},
        {"PAGEDOWN", "PageDown"},
        {"PAGEUP", "PageUp"},
        {"PRINTSCREEN", "PrintScreen"},
        {"SCROLLLOCK", "ScrollLock"},
        {"ESC", "Escape"},
        {"ESCAPE", "Escape"},
        {"PAUSE", "Pause"},
        {"PAUSEBREAK", "Pause"},
        {"UP", "ArrowUp"},
        {"DOWN", "ArrowDown"},
        {"LEFT", "ArrowLeft"},
        {"RIGHT", "ArrowRight"},
        {"ARROWUP", "ArrowUp"},
        {"ARROWDOWN", "ArrowDown"},
        {"ARROWLEFT", "ArrowLeft"},
        {"ARROWRIGHT", "ArrowRight"},
        {"NUMLOCK", "NumLock"},
        {"NUMADD", "NumpadAdd"},
        {"NUMPADADD", "NumpadAdd"},
        {"NUMPLUS", "NumpadAdd"},
        {"NUMPADPLUS", "NumpadAdd"},
        {"NUMDECIMAL", "NumpadDecimal"},
        {"NUMPADDECIMAL", "NumpadDecimal"},
        {"NUMDIVIDE", "NumpadDivide"},
        {"NUMPADDIVIDE", "NumpadDivide"},
        {"NUMENTER", "NumpadEnter"},
        {"NUMPADENTER", "NumpadEnter"},
        {"NUMEQUAL", "NumpadEqual"},
        {"NUMPADEQUAL", "NumpadEqual"},
        {"NUMMULTIPLY", "NumpadMultiply"},
        {"NUMPADMULTIPLY", "NumpadMultiply"},
        {"NUMSUBTRACT", "NumpadSubtract"},
        {"NUMPADSUBTRACT", "NumpadSubtract"},
        {"VOLUMEUP", "AudioVolumeUp"},
        {"VOLUMEDOWN", "AudioVolumeDown"},
        {"VOLUMEMUTE", "AudioVolumeMute"},
        {"AUDIOVOLUMEUP", "AudioVolumeUp"},
        {"AUDIOVOLUMEDOWN", "AudioVolumeDown"},
        {"AUDIOVOLUMEMUTE", "AudioVolumeMute"},
        {"MEDIAPLAY", "MediaPlay"},
        {"MEDIAPAUSE", "MediaPause"},
        {"MEDIAPLAYPAUSE", "MediaPlayPause"},
        {"MEDIASTOP", "MediaStop"},
        {"MEDIATRACKNEXT", "MediaTrackNext"},
        {"MEDIATRACKPREV", "MediaTrackPrevious"},
        {"MEDIATRACKPREVIOUS", "MediaTrackPrevious"},
    };
    // Several tokens may share one code, as ESC and ESCAPE do; each code also appears as a token
    // in upper case, which the round trip through text relies on.
    for (const auto& [token, code] : named) m[token] = code;
    return m;
  }();
  return kKeys;
}

std::optional<std::string> key_of(const std::string& token) {
  const auto& keys = key_names();
  auto it = keys.find(token);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Modifiers come out in a fixed order whatever order they were typed in, so "alt+ctrl+a" and
// "ctrl+alt+a" both give "control+alt+KeyA".
std::string Shortcut::to_string() const {
  std::string out;
  if ((modifiers & kShift) != 0) out += "shift+";
  if ((modifiers & kControl) != 0) out += "control+";
  if ((modifiers & kAlt) != 0) out += "alt+";
  if ((modifiers & kSuper) != 0) out += "super+";
  out += key;
  return out;
}

std::string_view to_string(ShortcutState state) { return state == ShortcutState::Pressed ? "Pressed" : "Released"; }

// Accepts any number of modifiers followed by exactly one key.
Result<Shortcut> parse_shortcut(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    // The pieces are views into `text`. A trailing "+" leaves an empty last piece, so "ctrl+"
    // splits into "ctrl" and "" and is refused below; the plus sign itself can't be written as a
    // key.
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  // A lone piece must be a key, so "F5" passes without modifiers while "ctrl" or empty text is
  // refused as not a key name. It is looked up without trimming.
  if (tokens.size() == 1) {
    auto key = key_of(upper(tokens.front()));
    if (!key) return std::unexpected(fmt::format("\"{}\" is not a key name", tokens.front()));
    return Shortcut{0, *key};
  }

  Shortcut shortcut;
  bool have_key = false;
  for (auto raw : tokens) {
    auto token = upper(trim(raw));
    if (token.empty()) return std::unexpected(fmt::format("empty key in shortcut \"{}\"", text));
    // Checked before the modifier lookup, so a modifier after the key is refused as well: "a+ctrl"
    // fails just as "a+b" does.
    if (have_key) {
      return std::unexpected(fmt::format("\"{}\" follows the key; the key must come last", trim(raw)));
    }
    if (auto mod = modifier_of(token)) {
      // Bits are combined, so naming a modifier twice, or by two spellings, has no further effect.
      shortcut.modifiers |= *mod;
      continue;
    }
    auto key = key_of(token);
    if (!key) return std::unexpected(fmt::format("\"{}\" is not a key name", trim(raw)));
    shortcut.key = *key;
    have_key = true;
  }
  // Reached with modifiers alone, as in "ctrl+shift".
  if (!have_key) return std::unexpected(fmt::format("shortcut \"{}\" has no key", text));
  return shortcut;
}

}  // namespace qh::platform
