#include "platform/read_lease.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#include "platform/lease_breaks.h"
#include "platform/move_types.h"

namespace quorvane::moves {

int ReadLease::take() {
  // A writer's open announces itself by a signal, SIGIO unless told otherwise, which would end
  // the process: the breaking thread takes it and lets the lease go at once. SIGURG, ignored
  // unless handled, where that thread cannot run.
  if (!registered_) registered_ = let_lease_go_when_broken(fd_);
  if (!registered_ && ::fcntl(fd_, F_SETSIG, SIGURG) != 0) return kSourceNotLeasable;
  if (::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0) {
    held_ = true;
    return 0;
  }
  return errno == EAGAIN ? kSourceOpenForWriting : kSourceNotLeasable;
}

int ReadLease::unbroken() {
  if (!held_ || ::fcntl(fd_, F_GETLEASE) != F_RDLCK) return kSourceOpenForWriting;
  return take();
}

bool ReadLease::intact() const { return held_ && ::fcntl(fd_, F_GETLEASE) == F_RDLCK; }

void ReadLease::release() {
  if (registered_) forget_lease_breaks(fd_);
  registered_ = false;
  if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  held_ = false;
}

}  // namespace quorvane::moves
