// Whether another descriptor has a file open, as far as this process can see: on a disk that
// grants no lease, that look is the only sign of a writer there is.
#pragma once

namespace quorvane {

// True when a descriptor other than `fd` itself, in any process whose descriptors this one may
// read (its user's own; every one as root), has the file `fd` holds open; also true when the
// file cannot be told apart from others (its identity cannot be read).
bool open_elsewhere(int fd);

}  // namespace quorvane
