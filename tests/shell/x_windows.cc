/*
 * Reads and steers the top-level windows of the X display over one Xlib connection per process,
 * opened on first use with an error handler that ignores every X error. Window lookup reads the
 * root's direct children and their UTF-8 names, focus checks climb the window tree from the
 * focused window, and focus changes and close requests go to the server as requests a window
 * manager would send.
 */
#include "shell/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace quorvane::testing {

namespace {

// Windows come and go while the tree is read: an error about one that went is no failure.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// One connection per process: a child forked from a test that has one opens its own, since two
// processes on one connection mix up each other's requests.
Display* x_display() {
  static Display* display = nullptr;
  static pid_t opened_by = 0;
  // Comparing pids rather than testing for null makes a forked child open its own connection; the
  // inherited pointer is replaced, not closed.
  if (opened_by != ::getpid()) {
    XSetErrorHandler(ignore_x_error);
    display = XOpenDisplay(nullptr);
    opened_by = ::getpid();
  }
  return display;
}

std::string title_of(Display* d, Window w) {
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // Only a UTF8_STRING value counts, so a name of another type, or none, gives an empty title; at
  // most 1024 32-bit units are read.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && type == utf8) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return title;
}

}  // namespace

std::vector<unsigned long> windows_titled(const std::string& title) {
  std::vector<unsigned long> found;
  Display* d = x_display();
  if (d == nullptr) return found;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0) return found;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attributes;
    // A window that vanished during the walk fails here and is skipped instead of ending the
    // search.
    if (XGetWindowAttributes(d, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    if (title_of(d, children[i]) == title) found.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

void focus_root_window() {
  Display* d = x_display();
  XSetInputFocus(d, DefaultRootWindow(d), RevertToPointerRoot, CurrentTime);
  // XSync rather than XFlush, so the server has applied the focus change before the test goes on.
  XSync(d, False);
}

bool focus_is_within(unsigned long window) {
  Display* d = x_display();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // The climb stops at None (0), PointerRoot or the root window, none of which lies inside a
  // program's window.
  while (focus != 0 && focus != PointerRoot && focus != DefaultRootWindow(d)) {
    if (focus == window) return true;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, focus, &root, &parent, &children, &n) == 0) return false;
    if (children != nullptr) XFree(children);
    focus = parent;
  }
  return false;
}

void ask_window_to_close(unsigned long window) {
  Display* d = x_display();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

}  // namespace quorvane::testing
