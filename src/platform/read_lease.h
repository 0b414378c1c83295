// A read lease on an open file: the one sign of a writer that a move, its last step and the
// settling trust, since an open for writing anywhere breaks it.
#pragma once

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
  int take();
  // 0 while the lease is held, no writer's open waits for it or has broken it (the system marks a
  // lease being broken as one being let go; the breaking thread lets it go) and no descriptor has
  // write access: an open held by a permission check has taken its write access before it reaches
  // the lease.
  int unbroken();
  // True while the lease is held and nothing has broken it.
  bool intact() const;
  void release();

 private:
  int fd_;
  bool held_ = false;
  bool registered_ = false;
};

}  // namespace quorvane::moves
