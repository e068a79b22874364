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

}  // namespace qh::test
