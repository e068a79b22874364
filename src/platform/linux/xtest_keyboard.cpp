/*
 * Simulates key presses by sending XTest events over an X connection of its own. send looks up a
 * key code for each named key, while type_text decodes UTF-8 to code points, turns each into a
 * keysym and taps the key that carries it, with Shift where needed. A character that neither level
 * offers is typed through an empty key code that is remapped for it and emptied at the end. Both
 * hold the same mutex for the whole call, so their key events do not mix.
 */
#include "platform/linux/xtest_keyboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; qh::Status is meant below

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace qh::platform::linux_desktop {

// Owns the connection. The null check lets open drop an Impl whose XOpenDisplay failed.
struct XTestKeyboard::Impl {
  Display* display = nullptr;
  ~Impl() {
    if (display) XCloseDisplay(display);
  }

  KeyCode code(KeySym sym) { return XKeysymToKeycode(display, sym); }

  // Shift encloses the press and release of the key, and XSync makes the server process all of
  // them before the call returns.
  void tap(KeyCode keycode, bool shifted) {
    const KeyCode shift = code(XK_Shift_L);
    if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XSync(display, False);
  }

  // A key code with no symbols, used for characters the layout lacks.
  std::optional<KeyCode> spare() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display, &min, &max);
    // The answer is one flat array with `per` keysyms for each key code, starting at min. With min
    // 8 and per 7, the symbols of key code 10 start at index (10 - 8) * 7 = 14. The array belongs
    // to the caller, hence the XFree.
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
    std::optional<KeyCode> found;
    // Searches from the highest code down and stops at the first one whose symbols are all
    // NoSymbol; the result is empty when every code is in use.
    for (int k = max; k >= min && !found; --k) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(k - min) * per + i] == NoSymbol;
      if (empty) found = static_cast<KeyCode>(k);
    }
    XFree(map);
    return found;
  }
};

namespace {

KeySym keysym_for(Key key) {
  switch (key) {
    case Key::Control:
      return XK_Control_L;
    case Key::Shift:
      return XK_Shift_L;
    case Key::Alt:
      return XK_Alt_L;
    case Key::Super:
      return XK_Super_L;
    case Key::V:
      return XK_v;
    case Key::C:
      return XK_c;
    case Key::A:
      return XK_a;
    case Key::Insert:
      return XK_Insert;
    case Key::Enter:
      return XK_Return;
    case Key::Tab:
      return XK_Tab;
    case Key::Backspace:
      return XK_BackSpace;
    case Key::Escape:
      return XK_Escape;
  }
  return NoSymbol;
}

// Decodes UTF-8; invalid sequences become U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length of the sequence; 0 marks a byte that cannot start one, such
    // as a stray continuation byte.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Keeps the payload bits of the first byte. For C3 A9, n is 2: C3 & 1F gives 3, and the loop
    // makes (3 << 6) | 29 = E9, the letter é.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    bool valid = true;
    for (int k = 1; k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      valid = valid && (cc >> 6) == 2;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(valid ? cp : 0xFFFD);
    // After a bad sequence just one byte is skipped, so a valid character that begins inside it is
    // still found.
    i += valid ? static_cast<std::size_t>(n) : 1;
  }
  return out;
}

KeySym keysym_for_char(char32_t cp) {
  if (cp == '\n') return XK_Return;
  if (cp == '\t') return XK_Tab;
  // Keysyms of printable Latin-1 characters equal their code points; others are the code point
  // plus 0x01000000, so the euro sign U+20AC becomes 0x010020AC.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 + cp;
}

}  // namespace

Result<std::unique_ptr<XTestKeyboard>> XTestKeyboard::open(std::string display) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  // Returning early here or below destroys impl, which closes the connection if it was opened.
  if (!impl->display) return Err("Could not open the X display for keyboard input");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(impl->display, &event, &error, &major, &minor)) {
    return Err("The X server has no XTest extension");
  }
  return std::unique_ptr<XTestKeyboard>(new XTestKeyboard(std::move(impl)));
}

XTestKeyboard::XTestKeyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestKeyboard::~XTestKeyboard() = default;

Status XTestKeyboard::send(std::span<const KeyEvent> events) {
  std::lock_guard lock(mutex_);
  // Events go out in the order given and nothing is added: for a shortcut the caller lists the
  // modifier's press first and its release last.
  for (const auto& e : events) {
    const KeyCode keycode = impl_->code(keysym_for(e.key));
    if (keycode == 0) return Err("The keyboard has no key for this input");
    XTestFakeKeyEvent(impl_->display, keycode, e.down ? True : False, CurrentTime);
  }
  XSync(impl_->display, False);
  return {};
}

Status XTestKeyboard::type_text(std::string_view utf8) {
  std::lock_guard lock(mutex_);
  Display* d = impl_->display;
  std::optional<KeyCode> spare;
  for (char32_t cp : code_points(utf8)) {
    const KeySym sym = keysym_for_char(cp);
    const KeyCode keycode = impl_->code(sym);
    // The lookup names a key but not the level its symbol is on. Level 0 is the plain key and
    // level 1 the shifted one, so "a" and "A" share a key code but are told apart here; a symbol
    // found on neither level takes the spare key below.
    if (keycode != 0 && XkbKeycodeToKeysym(d, keycode, 0, 0) == sym) {
      impl_->tap(keycode, false);
      continue;
    }
    if (keycode != 0 && XkbKeycodeToKeysym(d, keycode, 0, 1) == sym) {
      impl_->tap(keycode, true);
      continue;
    }
    // Not on the layout: map a spare key code to the character, type it, and give the receiving
    // application time to read the new mapping before the key is used again.
    if (!spare) spare = impl_->spare();
    if (!spare) return Err("No free key code to type this character");
    // The same symbol on both levels gives the same character whether or not Shift is down.
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(d, *spare, 2, both, 1);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    impl_->tap(*spare, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  // Empties the code again, so that the next search can recognise it as free.
  if (spare) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, *spare, 2, none, 1);
    XSync(d, False);
  }
  return {};
}

}  // namespace qh::platform::linux_desktop
