// Read leases of ours that another program's open for writing breaks are let go at once, by a
// thread of their own, so that the open never waits the system's lease-break time on a move that
// is itself asleep (on a frozen disk, say). Whoever holds the lease then sees it gone.
#pragma once

namespace quorvane {

// Has the breaks of a lease about to be taken on `fd` told to the breaking thread; true when that
// thread runs. Call before the lease is taken, and forget_lease_breaks before it is let go and
// before `fd` is closed.
bool let_lease_go_when_broken(int fd);

void forget_lease_breaks(int fd);

}  // namespace quorvane
