/*
 * Opens an X connection, selects raw button presses and releases on the root window and passes
 * them to the callback on the thread that called listen. Setup errors return at once; after that a
 * loop runs until a stop is requested or the connection fails. The loop waits in poll rather than
 * in XNextEvent, which would block with no chance to notice a stop request.
 */
#include "platform/linux/xinput_mouse_hook.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#undef Status  // Xlib's macro; qh::Status is meant below

#include <cerrno>
#include <optional>

#include <memory>

namespace qh::platform::linux_desktop {

namespace {

// X button numbers 4 to 7 are wheel steps, not buttons.
std::optional<MouseButton> button_of(int detail) {
  switch (detail) {
    case 1:
      return MouseButton::Left;
    case 2:
      return MouseButton::Middle;
    case 3:
      return MouseButton::Right;
    case 4:
    case 5:
    case 6:
    case 7:
      return std::nullopt;
    default:
      // Higher numbers, such as 8 and 9 for side buttons, end up here.
      return MouseButton::Other;
  }
}

}  // namespace

Status XInputMouseHook::listen(const Callback& callback, std::stop_token stop) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return Err("Could not open the X display");
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error)) {
    return Err("The X server has no input extension");
  }
  int major = 2, minor = 0;
  if (XIQueryVersion(display.get(), &major, &minor) != Success) return Err("The X server has no XInput 2");

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  if (XISelectEvents(display.get(), DefaultRootWindow(display.get()), &mask, 1) != Success) {
    return Err("Could not select raw button events");
  }
  XSync(display.get(), False);

  const int fd = ConnectionNumber(display.get());
  while (!stop.stop_requested()) {
    // Xlib may already have read events into its own queue, where poll on the descriptor would not
    // see them, so the queue is asked first.
    if (XPending(display.get()) == 0) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms limit bounds how long a stop request goes unnoticed while the mouse is idle.
      // After an interrupting signal revents is still 0, and the loop simply goes round again.
      if (poll(&p, 1, 100) < 0 && errno != EINTR) return Err("The X connection failed");
      if (p.revents & (POLLERR | POLLHUP)) return Err("The X connection was closed");
      continue;
    }
    XEvent e;
    XNextEvent(display.get(), &e);
    XGenericEventCookie* cookie = &e.xcookie;
    // XGetEventData comes last, so it is called just for events of this extension; once it
    // succeeds, XFreeEventData below must follow.
    if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display.get(), cookie)) continue;
    if (cookie->evtype == XI_RawButtonPress || cookie->evtype == XI_RawButtonRelease) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      if (auto button = button_of(raw->detail)) {
        callback(MouseButtonEvent{
            cookie->evtype == XI_RawButtonPress ? MouseButtonAction::Press : MouseButtonAction::Release, *button});
      }
    }
    XFreeEventData(display.get(), cookie);
  }
  return {};
}

}  // namespace qh::platform::linux_desktop
