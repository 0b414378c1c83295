/*
 * Sends fake pointer motion and button-1 events through XTEST on the X display GTK uses, flushing
 * each so the server gets it at once.
 */
#include "shell/x_pointer.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace quorvane::testing {

namespace {

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

}  // namespace

void fake_pointer_motion(int x, int y) {
  XTestFakeMotionEvent(x_display(), -1, x, y, 0);
  XFlush(x_display());
}

void fake_button1(bool pressed) {
  XTestFakeButtonEvent(x_display(), 1, pressed ? True : False, 0);
  XFlush(x_display());
}

}  // namespace quorvane::testing
