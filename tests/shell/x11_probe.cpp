/*
 * Each helper opens its own connection to the named display, asks or sends one thing and closes it
 * again, so no state is kept between calls. A display that cannot be opened gives an empty chain
 * or false.
 */
#include "x11_probe.hpp"

#include <X11/Xlib.h>

namespace qh::test {

std::vector<unsigned long> focus_chain(const std::string& display) {
  std::vector<unsigned long> chain;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return chain;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  // 0 (None) and 1 (PointerRoot) are not real windows, so they end the walk; after focus_nothing
  // the chain is empty. A window B inside A, with A directly below the root, gives {B, A}.
  while (focus > 1) {
    chain.push_back(focus);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, focus, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    focus = parent;
  }
  XCloseDisplay(dpy);
  return chain;
}

bool focus_nothing(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

bool request_close(const std::string& display, unsigned long window) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // NoEventMask sends the event to the client that created the window. True means only that it was
  // sent, not that the window closed.
  const bool sent = XSendEvent(dpy, window, False, NoEventMask, &event) != 0;
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return sent;
}

bool is_mapped(const std::string& display, unsigned long window) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XWindowAttributes attributes{};
  // IsViewable also needs every ancestor mapped.
  const bool mapped = XGetWindowAttributes(dpy, window, &attributes) && attributes.map_state == IsViewable;
  XCloseDisplay(dpy);
  return mapped;
}

}  // namespace qh::test
