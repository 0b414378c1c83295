// The last step of a removal: the file set aside under a private name under a read lease, then
// left to settle; and the settling, which removes it unchanged or gives a late save a visible name.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/file_move.h"
#include "platform/lease_breaks.h"
#include "platform/rename_means.h"

namespace quorvane::moves {

// A read lease on an open file. The system grants it only while no descriptor anywhere has the
// file open for writing, and while it is held an open for writing waits until it is let go.
class ReadLease {
 public:
  explicit ReadLease(int fd) : fd_(fd) {}
  ~ReadLease() { release(); }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  // 0 with the lease held; kSourceOpenForWriting when a writer has the file open; kSourceNotLeasable
  // when the lease is refused for any other reason (the file is another user's, EACCES; its file
  // system has none, EINVAL): then no writer can be ruled out. Asked for again while held, it
  // answers the same way: the system looks at every descriptor's write access again.
  int take() {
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
  // 0 while the lease is held, no writer's open waits for it or has broken it (the system marks a
  // lease being broken as one being let go; the breaking thread lets it go) and no descriptor has
  // write access: an open held by a permission check has taken its write access before it reaches
  // the lease.
  int unbroken() {
    if (!held_ || ::fcntl(fd_, F_GETLEASE) != F_RDLCK) return kSourceOpenForWriting;
    return take();
  }
  // True while the lease is held and nothing has broken it.
  bool intact() const { return held_ && ::fcntl(fd_, F_GETLEASE) == F_RDLCK; }
  void release() {
    if (registered_) forget_lease_breaks(fd_);
    registered_ = false;
    if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
  bool registered_ = false;
};

// True when `name` in `dir` is still the very file `fd` holds open.
bool names_file(int dir, const std::string& name, int fd);

// Gives `name` of `dir`, the file `held` describes, a new private name (is_set_aside_name) there,
// recorded before it is given, never replacing; answers 0 and the name, or the errno.
int set_aside(int dir, const std::string& name, const struct stat& held, std::string& aside, const MoveStepNote& note,
              const Recorder& rec);

// Where a set-aside file stands once it was given a name back.
struct NameBack {
  std::string name;
  bool taken = false;        // its own name was taken by another file
  bool still_aside = false;  // no name could be had: it keeps its private one
};

// Gives the set-aside file `aside` of `dir` its name `name` back, never replacing. When another
// file has taken that name, the file goes under the name `spare_name` finds beside it instead, so
// that the user finds it; answers the name it stands under now (`aside` when neither could be had).
NameBack put_back(int dir, const std::string& aside, const std::string& name, const SpareName& spare_name,
                  const Recorder& rec);

// How the last step of a removal ended: 0 with the file left to settle (or settled), else the
// refusal and where the file stands in its folder.
struct LastStep {
  int code = 0;
  NameBack left;
};

// The last step of a removal: under a read lease on the open file `fd` (which `st` describes),
// `name` is set aside under a private name, so that no open still to find the file by its name can
// reach it, while one that found it already reaches the lease, which is let go at once. Once the
// set-aside file is the held one and `before_settling` (when given) answers 0, it is left to
// settle, recorded with `copy_name` (see EntryLedger::settling); where nothing settles it later,
// or the test seam says its time is over, it is settled here. Otherwise its name is put back (see
// put_back).
LastStep remove_held_file(int dir, const std::string& name, int fd, const struct stat& st, const MoveStepNote& note,
                          const SpareName& spare_name, const Recorder& rec,
                          const std::function<int()>& before_settling = {}, const std::string& copy_name = {});

}  // namespace quorvane::moves
