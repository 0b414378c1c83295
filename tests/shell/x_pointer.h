// Real pointer input on the X display GTK uses (XTEST), kept apart from the X headers' macros.
#pragma once

namespace quorvane::testing {

void fake_pointer_motion(int x, int y);
void fake_button1(bool pressed);

}  // namespace quorvane::testing
