/*
 * Turns key presses grabbed on the X root window into shortcut callbacks. An event thread waits on
 * the display connection and a wake pipe; for a press it finds the grab with the same keycode and
 * modifiers, posts the Pressed call to the main thread and starts a thread that waits for the key
 * to come up and reports Released. Registering and unregistering use the same display from the
 * caller's thread. The event thread takes the grab mutex while it holds the display lock, so
 * nothing may wait for the display while holding that mutex.
 */
#include "platform/linux/x11_global_shortcut.hpp"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace qh::platform::linux_desktop {

namespace {

constexpr std::string_view kLogTarget = "platform::x11_global_shortcut";

// Assumes the usual X layout, with Alt on Mod1 and Super on Mod4; the server's modifier map is not
// consulted. Control with Alt gives 4 | 8 = 12.
unsigned int x_modifiers(std::uint8_t m) {
  unsigned int out = 0;
  if (m & kShift) out |= ShiftMask;
  if (m & kControl) out |= ControlMask;
  if (m & kAlt) out |= Mod1Mask;
  if (m & kSuper) out |= Mod4Mask;
  return out;
}

// Lock states that must not stop a shortcut from firing: Caps Lock, Num Lock and both.
constexpr unsigned int kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Grab errors arrive asynchronously; the handler notes them while a grab is being checked.
std::mutex g_error_mutex;
// Global because an Xlib error handler is set for the whole process and receives no user pointer.
std::atomic<int> g_last_error{0};
// Stands in for Xlib's default handler, which would end the process on a refused grab. Xlib
// ignores the return value.
int note_error(Display*, XErrorEvent* e) {
  g_last_error = e->error_code;
  return 0;
}

}  // namespace

unsigned long keysym_for_code(std::string_view code) {
  static const std::unordered_map<std::string_view, unsigned long> named = {
      {"Backquote", XK_grave},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"Backspace", XK_BackSpace},
      {"CapsLock", XK_Caps_Lock},
      {"Enter", XK_Return},
      {"Space", XK_space},
      {"Tab", XK_Tab},
      {"Delete", XK_Delete},
      {"End", XK_End},
      {"Home", XK_Home},
      {"Insert", XK_Insert},
      {"PageDown", XK_Next},
      {"PageUp", XK_Prior},
      {"PrintScreen", XK_Print},
      {"ScrollLock", XK_Scroll_Lock},
      {"Escape", XK_Escape},
      {"Pause", XK_Pause},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"NumLock", XK_Num_Lock},
      {"NumpadAdd", XK_KP_Add},
      {"NumpadDecimal", XK_KP_Decimal},
      {"NumpadDivide", XK_KP_Divide},
      {"NumpadEnter", XK_KP_Enter},
      {"NumpadEqual", XK_KP_Equal},
      {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadSubtract", XK_KP_Subtract},
      {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
      {"AudioVolumeDown", XF86XK_AudioLowerVolume},
      {"AudioVolumeMute", XF86XK_AudioMute},
      {"MediaPlay", XF86XK_AudioPlay},
      {"MediaPause", XF86XK_AudioPause},
      {"MediaPlayPause", XF86XK_AudioPlay},
      {"MediaStop", XF86XK_AudioStop},
      {"MediaTrackNext", XF86XK_AudioNext},
      {"MediaTrackPrevious", XF86XK_AudioPrev},
  };
  // Letter keysyms are consecutive, so "KeyC" gives XK_a + 2, which is XK_c. The size test comes
  // first and keeps code[3] in range.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return XK_a + static_cast<unsigned long>(code[3] - 'A');
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return XK_0 + static_cast<unsigned long>(code[5] - '0');
  }
  // Exactly seven characters, so "Numpad7" is computed here while names such as "NumpadAdd" go on
  // to the table.
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return XK_KP_0 + static_cast<unsigned long>(code[6] - '0');
  }
  if (code.size() >= 2 && code[0] == 'F' && code.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
    int n = std::stoi(std::string(code.substr(1)));
    // "F5" gives XK_F1 + 4. A number outside 1 to 24, such as "F25", falls through to the table,
    // is not found there and yields 0.
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<unsigned long>(n - 1);
  }
  auto it = named.find(code);
  return it == named.end() ? 0 : it->second;
}

struct X11GlobalShortcutService::Impl {
  struct Grab {
    KeyCode keycode;
    unsigned int modifiers;
    Handler handler;
    // Set while the key is held. It is shared so that a release thread can still clear it after
    // the grab has been unregistered.
    std::shared_ptr<std::atomic<bool>> down = std::make_shared<std::atomic<bool>>(false);
  };

  PostToMain post_to_main;
  std::string display_name;
  Display* display = nullptr;
  Window root = 0;
  // Read end, then write end. -1 marks an end not opened, which lets the destructor run after an
  // early failure in open.
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::thread events;
  // Guards `grabs`, and also `releases` while the event thread runs.
  mutable std::mutex mutex;
  std::map<Shortcut, Grab> grabs;
  // `done` is set as the thread's last step, so finished threads can be picked out and joined
  // without a real wait.
  struct Release {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Release> releases;

  // The order matters. The event thread is stopped first, since it uses the display and adds to
  // `releases`; only then are the release threads joined and the display closed. A release thread
  // cut short still calls its handler with Released before its join returns.
  ~Impl() {
    stop = true;
    // Ends the poll in run_events at once instead of after its timeout; the byte's value has no
    // meaning.
    if (wake[1] >= 0) (void)!write(wake[1], "x", 1);
    if (events.joinable()) events.join();
    releases.clear();  // joins
    if (display) XCloseDisplay(display);
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
  }

  Result<void> grab(KeyCode keycode, unsigned int modifiers) {
    // Held for the whole check, so that two grabs cannot swap error handlers or mix up
    // g_last_error.
    std::lock_guard errors(g_error_mutex);
    XLockDisplay(display);
    // Flushes out errors of earlier requests while the previous handler is still in place, so they
    // are not blamed on this grab.
    XSync(display, False);
    auto previous = XSetErrorHandler(note_error);
    g_last_error = 0;
    // X matches a grab's modifiers exactly, so each lock state needs its own grab: with Num Lock
    // on, Control arrives as Control plus Mod2.
    for (unsigned int extra : kIgnored) {
      XGrabKey(display, keycode, modifiers | extra, root, True, GrabModeAsync, GrabModeAsync);
    }
    // Waits until the server has handled all the grabs; without it the error could arrive after
    // the handler is put back.
    XSync(display, False);
    XSetErrorHandler(previous);
    const int error = g_last_error;
    if (error != 0) {
      // Some of the combinations may have been granted. All are released, so a refused shortcut
      // leaves no partial grab behind.
      for (unsigned int extra : kIgnored) XUngrabKey(display, keycode, modifiers | extra, root);
      XSync(display, False);
    }
    XUnlockDisplay(display);
    // BadAccess means that another client already holds this key with these modifiers.
    if (error == BadAccess) return std::unexpected(std::string("the shortcut is taken by another application"));
    if (error != 0) return std::unexpected("the system refused the shortcut (X error " + std::to_string(error) + ")");
    return {};
  }

  void ungrab(KeyCode keycode, unsigned int modifiers) {
    XLockDisplay(display);
    for (unsigned int extra : kIgnored) XUngrabKey(display, keycode, modifiers | extra, root);
    XSync(display, False);
    XUnlockDisplay(display);
  }

  void on_press(KeyCode keycode, unsigned int state) {
    // Drops the lock bits and mouse buttons. Control with Num Lock is 4 | 16 = 20, and the mask 77
    // leaves 4, the value stored in the grab.
    const unsigned int mods = state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    std::lock_guard lock(mutex);
    for (auto& [shortcut, g] : grabs) {
      if (g.keycode != keycode || g.modifiers != mods) continue;
      if (g.down->exchange(true)) return;  // key repeat while held
      // Copied because the grab may be unregistered before the main thread runs the posted call.
      auto handler = g.handler;
      // Shared because std::function needs a copyable callable and a promise can only be moved.
      auto pressed = std::make_shared<std::promise<void>>();
      auto delivered = pressed->get_future().share();
      post_to_main([handler, shortcut, pressed] {
        handler(shortcut, ShortcutState::Pressed);
        pressed->set_value();
      });
      // Erasing joins while the mutex is held. That cannot deadlock, since a thread with `done`
      // set has nothing left to do that needs it.
      std::erase_if(releases, [](const Release& r) { return r.done->load(); });
      auto done = std::make_shared<std::atomic<bool>>(false);
      releases.push_back(Release{
          done, std::jthread([this, handler, shortcut, keycode, down = g.down, delivered, done](std::stop_token st) {
            pthread_setname_np(pthread_self(), "quillharbor-key");
            wait_until_up(keycode, st);
            // The release follows the press even when the main thread is slow to run it.
            delivered.wait_for(std::chrono::seconds(5));
            // Cleared before the handler runs, so a new press during a slow handler is not dropped
            // as key repeat.
            down->store(false);
            handler(shortcut, ShortcutState::Released);
            done->store(true);
          })});
      return;
    }
  }

  void wait_until_up(KeyCode keycode, const std::stop_token& st) {
    // A connection of its own keeps the polling off the shared display's lock. If it cannot be
    // opened, the release is reported without waiting for the key.
    Display* poll_display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!poll_display) return;
    char keys[32];
    while (!st.stop_requested() && !stop) {
      XQueryKeymap(poll_display, keys);
      // The map holds one bit per keycode, 256 in 32 bytes. Keycode 38 is byte 4, bit 6.
      if (!(keys[keycode / 8] & (1 << (keycode % 8)))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(poll_display);
  }

  void run_events() {
    pthread_setname_np(pthread_self(), "quillharbor-keys");
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
    while (!stop) {
      XLockDisplay(display);
      // Drained before polling, because events Xlib has already read into its queue no longer make
      // the socket readable.
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress) {
          // The press activated our passive grab, which takes the keyboard focus from the window
          // the user is typing in until the key is released. End it at once: the focused field
          // keeps its focus for the paste target captured on this press; the release is found
          // by polling the key map.
          XUngrabKeyboard(display, event.xkey.time);
          // Sends the ungrab now; otherwise it could sit in Xlib's output buffer while the press
          // is handled.
          XFlush(display);
          on_press(static_cast<KeyCode>(event.xkey.keycode), event.xkey.state);
        }
      }
      XUnlockDisplay(display);
      // The timeout matters: an XSync on another thread can move events into the queue without
      // waking this poll, and they are then picked up within 200 ms.
      poll(fds, 2, 200);
    }
  }
};

Result<std::unique_ptr<X11GlobalShortcutService>> X11GlobalShortcutService::open(PostToMain post_to_main,
                                                                                 std::string display) {
  // Has to precede opening the display, or XLockDisplay would have no effect on it.
  XInitThreads();
  auto impl = std::make_unique<Impl>();
  impl->post_to_main = std::move(post_to_main);
  impl->display_name = display;
  impl->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!impl->display) return std::unexpected(std::string("Could not open the X display for global shortcuts"));
  impl->root = DefaultRootWindow(impl->display);
  if (pipe2(impl->wake, O_CLOEXEC) != 0) return std::unexpected(std::string("Could not create a pipe"));
  // Started last, when the display, root and pipe are ready. The raw pointer stays valid as the
  // unique_ptr moves, and ~Impl joins the thread.
  impl->events = std::thread([raw = impl.get()] { raw->run_events(); });
  return std::unique_ptr<X11GlobalShortcutService>(new X11GlobalShortcutService(std::move(impl)));
}

X11GlobalShortcutService::X11GlobalShortcutService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to destroy it.
X11GlobalShortcutService::~X11GlobalShortcutService() = default;

bool X11GlobalShortcutService::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->grabs.contains(shortcut);
}

Result<void> X11GlobalShortcutService::register_shortcut(const Shortcut& shortcut, Handler handler) {
  const unsigned long keysym = keysym_for_code(shortcut.key);
  if (keysym == 0) return std::unexpected("the key " + shortcut.key + " has no X11 equivalent");
  XLockDisplay(impl_->display);
  // Looked up once and kept in the grab, so unregister releases the same keycode that was grabbed.
  const KeyCode keycode = XKeysymToKeycode(impl_->display, keysym);
  XUnlockDisplay(impl_->display);
  if (keycode == 0) return std::unexpected("the key " + shortcut.key + " is not on this keyboard");
  const unsigned int modifiers = x_modifiers(shortcut.modifiers);
  {
    // Released again before grab takes the display lock. Holding both in this order could deadlock
    // with the event thread, which takes them the other way round.
    std::lock_guard lock(impl_->mutex);
    if (impl_->grabs.contains(shortcut)) return std::unexpected(shortcut.to_string() + " is already registered");
  }
  if (auto grabbed = impl_->grab(keycode, modifiers); !grabbed) {
    QH_WARN(kLogTarget, "Could not register {}: {}", shortcut.to_string(), grabbed.error());
    return grabbed;
  }
  // Recorded only after the server accepted the grab, so is_registered does not report a refused
  // shortcut.
  std::lock_guard lock(impl_->mutex);
  impl_->grabs.emplace(shortcut, Impl::Grab{keycode, modifiers, std::move(handler)});
  return {};
}

Result<void> X11GlobalShortcutService::unregister(const Shortcut& shortcut) {
  Impl::Grab grab;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->grabs.find(shortcut);
    if (it == impl_->grabs.end()) return std::unexpected(shortcut.to_string() + " is not registered");
    // Taken out of the map first, so later presses no longer match, and ungrabbed after the mutex
    // is free to keep the lock order. A press already posted still reaches its handler.
    grab = std::move(it->second);
    impl_->grabs.erase(it);
  }
  impl_->ungrab(grab.keycode, grab.modifiers);
  return {};
}

}  // namespace qh::platform::linux_desktop
