// Loopback ports for tests that start servers or check that none listens.
#pragma once

namespace quorvane::testing {

// A port on 127.0.0.1 that was free a moment ago (nothing listens on it now); -1 when none is found.
int unused_loopback_port();

// Whether something on 127.0.0.1 accepts a connection on `port` now.
bool accepts_connections(int port);

}  // namespace quorvane::testing
