#include "platform/late_saves.h"

#include <errno.h>
#include <linux/magic.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/write_all.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

// How often a file that a late writer still holds open is looked at for its close. Nobody waits
// on this look but the write-back.
constexpr std::chrono::milliseconds kWriterLook{5};
// The longest the watch sleeps between two looks when no lease break wakes it.
constexpr std::chrono::seconds kLongestSleep{1};
// The fewest files watched at once, however few descriptors the process may have.
constexpr std::size_t kFewestWatched = 16;
constexpr int kNameTries = 8;
constexpr std::size_t kCopyBufferBytes = 256 * 1024;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Every write and every change of the file's attributes moves its change time.
bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

struct Watch {
  Watch(UniqueFd f, UniqueFd d, std::string n, const struct stat& st, SpareName s, LateSaveReport r)
      : file(std::move(f)), folder(std::move(d)), name(std::move(n)), written(st), spare_name(std::move(s)),
        report(std::move(r)), until(Clock::now() + kLateSaveWatch) {}
  ~Watch() {
    if (leased) (void)::fcntl(file.get(), F_SETLEASE, F_UNLCK);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  UniqueFd file;
  UniqueFd folder;
  std::string name;
  struct stat written;  // the file as it was at the unlink, or at its last write-back
  SpareName spare_name;
  LateSaveReport report;
  Clock::time_point until;
  bool leased = true;    // the read lease is held
  bool unsaved = false;  // changed since `written`, not yet written back
  bool adopted = false;  // its lease breaks are signalled to the watch's thread
};

// A writer's open that breaks a lease is told, by SIGURG (the lease's own signal), to the watch's
// thread, where it is blocked and waited for: a handler would be the whole process's, and looking at
// every watched file all the time would cost with many of them.
void send_breaks_to(int fd, pid_t thread) {
  const f_owner_ex owner{F_OWNER_TID, thread};
  (void)::fcntl(fd, F_SETSIG, SIGURG);
  (void)::fcntl(fd, F_SETOWN_EX, &owner);
}

// 0 with a read lease on `fd`; EAGAIN while any descriptor has the file open for writing.
int take_lease(int fd) {
  // Unless told otherwise a break signals SIGIO, which ends the process.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return errno;
  return ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : errno;
}

int copy_all(int from, int to) {
  std::vector<char> buffer(kCopyBufferBytes);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int code = write_all(to, buffer.data(), static_cast<std::size_t>(n)); code != 0) return code;
    at += n;
  }
}

// The new file `copy` gets the bytes of `from`, which `st` describes, its owner and group where
// they may be given (else no more group rights than others have), its permission bits and times,
// on disk; 0, or the errno, or EAGAIN when `from` changed meanwhile.
int fill(int from, const struct stat& st, int copy) {
  if (const int code = copy_all(from, copy); code != 0) return code;
  if (::fchown(copy, st.st_uid, st.st_gid) != 0) (void)::fchown(copy, static_cast<uid_t>(-1), st.st_gid);
  struct stat made {};
  mode_t mode = st.st_mode & 0777;
  if (::fstat(copy, &made) == 0 && made.st_gid != st.st_gid) mode = (mode & ~mode_t{070}) | ((mode & 07) << 3);
  // A disk that keeps no permissions or times may refuse them: the bytes are what matters.
  (void)::fchmod(copy, mode);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(copy, times);
  if (::fsync(copy) != 0) return errno;
  struct stat now {};
  if (::fstat(from, &now) != 0) return errno;
  return same_state(now, st) ? 0 : EAGAIN;
}

bool names_file(int dir, const std::string& name, int fd) {
  struct stat at {}, held {};
  return ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

// The names a write-back tries in turn: the old one, then the spare names, each asked anew once
// the one before is taken.
class NameChoice {
 public:
  explicit NameChoice(const Watch& w) : w_(w) {}
  bool next(std::string& name) {
    if (tries_ >= kNameTries) return false;
    name = tries_++ == 0 ? w_.name : w_.spare_name ? w_.spare_name(w_.name) : std::string();
    return !name.empty();
  }

 private:
  const Watch& w_;
  int tries_ = 0;
};

// Where the disk has unnamed new files: the copy is made whole before it gets a name, which a link
// gives without ever replacing. Answers 0 with the name, EEXIST when every name was taken, or the
// errno (EOPNOTSUPP where the disk has no unnamed files).
int write_back_unnamed(const Watch& w, const struct stat& st, std::string& name) {
  const UniqueFd copy(::openat(w.folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (copy.get() < 0) return errno == EISDIR || errno == EINVAL || errno == ENOSYS ? EOPNOTSUPP : errno;
  if (const int code = fill(w.file.get(), st, copy.get()); code != 0) return code;
  const std::string self = "/proc/self/fd/" + std::to_string(copy.get());
  for (NameChoice names(w); names.next(name);) {
    if (::linkat(AT_FDCWD, self.c_str(), w.folder.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Elsewhere the copy is made exclusively at its name, and taken away again when it cannot be
// filled. Answers as write_back_unnamed.
int write_back_named(const Watch& w, const struct stat& st, std::string& name) {
  for (NameChoice names(w); names.next(name);) {
    const UniqueFd copy(
        ::openat(w.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.get() < 0 && errno == EEXIST) continue;
    if (copy.get() < 0) return errno;
    const int code = fill(w.file.get(), st, copy.get());
    if (code != 0 && names_file(w.folder.get(), name, copy.get())) ::unlinkat(w.folder.get(), name.c_str(), 0);
    return code;
  }
  return EEXIST;
}

// Writes what the watched file holds back beside its old path and reports it; on failure it stays
// unsaved, for the next look.
void save(Watch& w) {
  struct stat st {};
  if (::fstat(w.file.get(), &st) != 0) return;
  std::string name;
  int code = write_back_unnamed(w, st, name);
  // Without /proc (ENOENT) a link cannot be made of the unnamed file either.
  if (code == EOPNOTSUPP || code == ENOENT) code = write_back_named(w, st, name);
  if (code != 0) return;
  ::fsync(w.folder.get());
  w.written = st;
  w.unsaved = false;
  if (w.report) w.report(name);
}

enum class Look { kWatching, kWriterOpen, kDone };

// One look at a watched file: a writer's open waiting on the lease is let through; once no writer
// is left, what was saved is written back. `ending`: the watch ends unless a writer has the file open.
// `thread` (0: none) is told the lease's breaks.
Look look(Watch& w, bool ending, pid_t thread) {
  for (;;) {
    if (w.leased && ::fcntl(w.file.get(), F_GETLEASE) == F_RDLCK) {
      if (w.unsaved) save(w);
      return ending ? Look::kDone : Look::kWatching;
    }
    if (w.leased) {
      // An open for writing waits on the lease: it goes at once, so the writer waits no longer.
      (void)::fcntl(w.file.get(), F_SETLEASE, F_UNLCK);
      w.leased = false;
    }
    const int code = take_lease(w.file.get());
    if (code == EAGAIN) return Look::kWriterOpen;
    struct stat now {};
    if (::fstat(w.file.get(), &now) == 0 && !same_state(now, w.written)) w.unsaved = true;
    if (code != 0) {
      // Its writers can no longer be seen: what it holds now is all there is to save.
      if (w.unsaved) save(w);
      return Look::kDone;
    }
    w.leased = true;
    if (thread != 0) send_breaks_to(w.file.get(), thread);
    // Round again: an open that broke the lease before its breaks were sent here is seen now.
  }
}

using WatchList = std::vector<std::unique_ptr<Watch>>;

struct Watches {
  std::mutex mutex;
  std::condition_variable idle;
  WatchList list;      // oldest first
  bool running = false;
  bool busy = false;   // the thread has watches in hand
  pid_t thread = 0;    // the thread's id, once it waits for signals
};

Watches* g_watches = nullptr;

void before_fork() { g_watches->mutex.lock(); }
void after_fork_in_parent() { g_watches->mutex.unlock(); }
// A child has no watch thread, and the leases it inherits are its parent's: they are forgotten,
// not let go.
void after_fork_in_child() {
  for (const auto& w : g_watches->list) w->leased = false;
  g_watches->list.clear();
  g_watches->running = false;
  g_watches->busy = false;
  g_watches->thread = 0;
  g_watches->mutex.unlock();
}

Watches& watches() {
  // Never destroyed: the watch's thread may outlive the statics at the process's end.
  static Watches* all = [] {
    g_watches = new Watches;
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return g_watches;
  }();
  return *all;
}

// How many files may be watched at once: each keeps two descriptors (the file and its folder),
// and a quarter of those the process may open is theirs, the rest left to the moves and the store.
std::size_t most_watched() {
  rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::max<std::size_t>(kFewestWatched, static_cast<std::size_t>(limit.rlim_cur / 8));
}

// True when the removed file, held open, has no name left anywhere: a user-space driver, or a
// network disk, keeps such a file under a hidden name of its own beside the old one, in sight of
// the user and of the scan, for as long as it is open.
bool stays_out_of_sight(int fd, const struct stat& at_unlink) {
  struct statfs fs {};
  return at_unlink.st_nlink == 0 && ::fstatfs(fd, &fs) == 0 && fs.f_type != FUSE_SUPER_MAGIC;
}

void sleep_until_signal(const sigset_t& urgent, Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
  if (left <= 0) return;
  const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  (void)::sigtimedwait(&urgent, nullptr, &wait);
}

void watch_thread() {
  sigset_t urgent;
  ::sigemptyset(&urgent);
  ::sigaddset(&urgent, SIGURG);
  ::pthread_sigmask(SIG_BLOCK, &urgent, nullptr);
  const pid_t self = ::gettid();
  Watches& all = watches();
  std::unique_lock lock(all.mutex);
  all.thread = self;
  while (!all.list.empty()) {
    WatchList hand = std::move(all.list);
    all.list.clear();
    all.busy = true;
    lock.unlock();
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = now + kLongestSleep;
    WatchList kept;
    for (std::unique_ptr<Watch>& w : hand) {
      if (!w->adopted) send_breaks_to(w->file.get(), self);
      w->adopted = true;
      const Look seen = look(*w, now >= w->until, self);
      if (seen == Look::kDone) continue;
      wake = std::min(wake, seen == Look::kWriterOpen ? now + kWriterLook : w->until);
      kept.push_back(std::move(w));
    }
    lock.lock();
    all.list.insert(all.list.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    all.busy = false;
    all.idle.notify_all();
    lock.unlock();
    // Files handed over meanwhile have signalled already, so the wait ends at once for them.
    sleep_until_signal(urgent, wake);
    lock.lock();
  }
  all.running = false;
  all.thread = 0;
}

}  // namespace

void watch_for_late_saves(UniqueFd file, UniqueFd folder, std::string name, const struct stat& at_unlink,
                          SpareName spare_name, LateSaveReport report) {
  if (!stays_out_of_sight(file.get(), at_unlink)) {
    (void)::fcntl(file.get(), F_SETLEASE, F_UNLCK);
    return;
  }
  auto watch = std::make_unique<Watch>(std::move(file), std::move(folder), std::move(name), at_unlink,
                                       std::move(spare_name), std::move(report));
  Watches& all = watches();
  const std::lock_guard lock(all.mutex);
  if (all.list.size() >= most_watched()) {
    const auto idle = std::find_if(all.list.begin(), all.list.end(), [](const std::unique_ptr<Watch>& w) {
      return w->leased && !w->unsaved && ::fcntl(w->file.get(), F_GETLEASE) == F_RDLCK;
    });
    if (idle != all.list.end()) all.list.erase(idle);
  }
  all.list.push_back(std::move(watch));
  if (all.running) {
    if (all.thread != 0) ::tgkill(::getpid(), all.thread, SIGURG);
    return;
  }
  try {
    std::thread(watch_thread).detach();
    all.running = true;
  } catch (const std::system_error&) {
    // Without a thread the files stay held until finish_late_save_watches looks at them.
  }
}

void finish_late_save_watches() {
  Watches& all = watches();
  WatchList hand;
  {
    std::unique_lock lock(all.mutex);
    all.idle.wait(lock, [&all] { return !all.busy; });
    hand = std::move(all.list);
    all.list.clear();
  }
  for (const std::unique_ptr<Watch>& w : hand) {
    while (look(*w, true, 0) == Look::kWriterOpen) std::this_thread::sleep_for(kWriterLook);
  }
}

}  // namespace quorvane
