#include "platform/rename_means.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <vector>

#include "platform/copy_content.h"
#include "platform/disk_kind.h"
#include "platform/file_move.h"
#include "platform/folder_handles.h"

namespace quorvane {

namespace moves {

namespace {

std::atomic<bool> g_pretend_rename_no_replace_missing{false};
std::atomic<bool> g_pretend_links_missing{false};
std::function<void(int, const std::string&)> g_after_rename;  // set by tests only, before a move runs

bool unsupported_by_file_system(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

// A disk without hard links answers EPERM (or that it has no such call).
bool links_unsupported(int code) { return code == EPERM || code == ENOSYS || code == EOPNOTSUPP; }

// The names in `dir` under which a user-space driver keeps open files that lost their own name
// (".fuse_hidden" and digits) and that are the file `held` describes.
std::vector<std::string> hidden_names_of(int dir, const struct stat& held) {
  std::vector<std::string> found;
  (void)list_folder(dir, found);
  std::erase_if(found, [&](const std::string& name) {
    struct stat st {};
    return name.rfind(".fuse_hidden", 0) != 0 || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
           st.st_dev != held.st_dev || st.st_ino != held.st_ino;
  });
  return found;
}

// True when `a` in `dir_a` and `b` in `dir_b` are one entry, links not followed.
bool same_entry(int dir_a, const std::string& a, int dir_b, const std::string& b) {
  struct stat sa {}, sb {};
  return ::fstatat(dir_a, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(dir_b, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Creates `name` in `dir` exclusively, empty, recorded before it exists; answers 0 and what it
// is, or the errno (EEXIST when the name, or on a disk that folds case another spelling of it, is
// taken) or kNotRecorded. Empty, it needs no room on the disk, so a full disk can still rename.
int reserve_name(int dir, const std::string& name, UniqueFd& fd, struct stat& reserved, const Recorder& rec) {
  if (!rec.before_create(name, EntryKind::kReservation, nullptr, 0)) return kNotRecorded;
  fd = UniqueFd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int code = errno;
    rec.forget(name, EntryKind::kReservation);
    return code;
  }
  int code = ::fstat(fd.get(), &reserved) != 0 ? errno : 0;
  if (code == 0 && !rec.created(name, EntryKind::kReservation, reserved)) code = kNotRecorded;
  if (code != 0) rec.remove(dir, name, EntryKind::kReservation);
  return code;
}

// Some disks stamp a renamed file with the time of the rename: the entry `before` described, now
// at `name`, gets its times back. Where the disk refuses, it keeps the stamp.
void keep_times(int dir, const std::string& name, const struct stat& before) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != before.st_ino ||
      !S_ISREG(now.st_mode) || same_time(now.st_mtim, before.st_mtim)) {
    return;
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  (void)::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// True while the reservation `fd` (which `reserved` described when made) is still as made: at its
// name, empty and unwritten, and open by no other program. The write lease that shows the last is
// kept (the answer true) until the caller lets it go: an open of the name meanwhile waits for it.
// Where the disk grants no leases at all, the look alone decides.
bool reservation_as_made(int dir, const std::string& name, int fd, const struct stat& reserved) {
  if (!names_held_file(dir, name, reserved)) return false;
  // An open that breaks the lease announces itself by a signal; SIGURG is ignored unless handled.
  if (::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0 && errno == EAGAIN) return false;
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_size == 0 && same_time(now.st_mtim, reserved.st_mtim) &&
         same_time(now.st_ctim, reserved.st_ctim);
}

// For a disk with neither a no-replace rename nor links: the new name is reserved, and the held
// file renamed over it only while the reservation is still as made (reservation_as_made), so what
// another program put or wrote there meanwhile is never replaced: the name is then left to it
// (EEXIST). The reservation stays open throughout: some disks number a file anew once nothing
// holds it.
int rename_over_reservation(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                            const struct stat& held, const MoveStepNote& note, const Recorder& rec) {
  UniqueFd fd;
  struct stat reserved {};
  if (const int code = reserve_name(to_dir, to_name, fd, reserved, rec); code != 0) return code;
  note_step(note, "target reserved");
  auto done = [&](int code, bool remove) {
    ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    if (remove && names_held_file(to_dir, to_name, reserved)) {
      rec.remove(to_dir, to_name, EntryKind::kReservation);
    } else {
      rec.forget(to_name, EntryKind::kReservation);
    }
    return code;
  };
  if (!reservation_as_made(to_dir, to_name, fd.get(), reserved)) return done(EEXIST, false);
  if (!names_held_file(from_dir, from_name, held)) return done(kMoveSourceReplaced, true);
  if (::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) return done(errno, true);
  keep_times(to_dir, to_name, held);
  return done(0, false);
}

// The held file given its new name by a link (recorded in `links` when given) and its old one
// unlinked; the link is taken away again where it is not the held file or the unlink fails.
int rename_by_link(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                   const struct stat& held, const Recorder* links) {
  if (links != nullptr && !links->before_create(to_name, EntryKind::kLink, &held, held.st_size)) return kNotRecorded;
  int code = g_pretend_links_missing.load() ? EPERM : 0;
  if (code == 0 && ::linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) != 0) code = errno;
  if (code == 0) return finish_link(from_dir, from_name, to_dir, to_name, held, links);
  if (links != nullptr) links->forget(to_name, EntryKind::kLink);
  return code;
}

// True where a link's new name is known for the file it links (the open file `fd`), as every
// check of a move needs. A user-space driver's library may give the new name a number of its own,
// and keeps each name's size, times and link count apart for a while (a change through one shows
// through the other only later): the file would be taken for another, a change of ours for a
// writer's.
bool links_tell_the_file(int fd) { return !served_by_user_space_driver(fd); }

// A rename of the held file (open as `fd`) that never replaces, by the first means the file system
// has: renameat2 with RENAME_NOREPLACE, else, where links tell the file, a link and an unlink, else
// a rename over a reservation (recorded in `rec`). The source name must still be the held file
// right before (else kMoveSourceReplaced, nothing moved). EEXIST is a lost race, never retried by
// another means.
int rename_without_replacing(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                             int fd, const struct stat& held, const MoveStepNote& note, const Recorder& rec,
                             const Recorder* links) {
  if (!names_held_file(from_dir, from_name, held)) return kMoveSourceReplaced;
  int code = g_pretend_rename_no_replace_missing.load() ? EINVAL : 0;
  if (code == 0 && ::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) != 0) {
    code = errno;
  }
  if (!unsupported_by_file_system(code)) return code;
  if (links_tell_the_file(fd)) {
    code = rename_by_link(from_dir, from_name, to_dir, to_name, held, links);
    // A folder cannot be linked either (EPERM): only the held regular file is worth a reservation.
    if (!links_unsupported(code) || !names_held_file(from_dir, from_name, held)) return code;
  }
  return rename_over_reservation(from_dir, from_name, to_dir, to_name, held, note, rec);
}

// True when the held file `fd`, last seen at a name in `dir`, has no name left for the user: none
// at all, or on a disk served by a user-space driver only the hidden one its driver gives an open
// file whose name another file took (which goes once the file is let go).
bool lost_its_names(int fd, int dir) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return false;
  if (held.st_nlink == 0) return true;
  if (held.st_nlink != 1 || !served_by_user_space_driver(fd)) return false;
  return !hidden_names_of(dir, held).empty();
}

}  // namespace

bool served_by_user_space_driver(int fd) { return disk_kind_of(fd) == DiskKind::kUserSpace; }

bool names_held_file(int dir, const std::string& name, const struct stat& held) {
  struct stat at {};
  return ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && at.st_dev == held.st_dev &&
         at.st_ino == held.st_ino;
}

int hold_regular_file(int dir, const std::string& name, UniqueFd& fd, struct stat& held) {
  fd = UniqueFd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fstat(fd.get(), &held) != 0) return errno;
  if (!S_ISREG(held.st_mode)) return S_ISLNK(held.st_mode) ? ELOOP : S_ISDIR(held.st_mode) ? EISDIR : EINVAL;
  if (served_by_user_space_driver(fd.get())) {
    // Reopened through the handle, so that it is this very file; O_NONBLOCK, as for any open of a
    // file another program may hold.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    UniqueFd opened(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat now {};
    if (opened.get() < 0 || ::fstat(opened.get(), &now) != 0 || now.st_dev != held.st_dev ||
        now.st_ino != held.st_ino) {
      return opened.get() < 0 ? errno : kMoveSourceReplaced;
    }
    fd = std::move(opened);
  }
  return 0;
}

int finish_link(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                const struct stat& held, const Recorder* links) {
  auto forget_link = [&] {
    if (links != nullptr) links->forget(to_name, EntryKind::kLink);
  };
  // The new name goes while it is still our link; a record of one that is not stays forgotten.
  auto take_link_away = [&](bool ours) {
    if (!ours) {
      forget_link();
    } else if (links != nullptr) {
      links->remove(to_dir, to_name, EntryKind::kLink);
    } else {
      ::unlinkat(to_dir, to_name.c_str(), 0);
    }
  };
  if (!names_held_file(to_dir, to_name, held)) {
    take_link_away(same_entry(to_dir, to_name, from_dir, from_name));
    return kMoveSourceReplaced;
  }
  if (!names_held_file(from_dir, from_name, held)) {
    forget_link();
    return 0;
  }
  if (::unlinkat(from_dir, from_name.c_str(), 0) != 0) {
    const int code = errno;
    take_link_away(names_held_file(to_dir, to_name, held));
    return code;
  }
  forget_link();
  return 0;
}

MoveStepNote reservations_of(const MoveStepNote& note) {
  if (!note) return {};
  return [&note](std::string_view step) {
    if (step == "target reserved") note(step);
  };
}

Renamed rename_no_replace(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                          const Recorder& rec, const RenameTerms& terms) {
  UniqueFd source;
  struct stat held {};
  if (const int code = hold_regular_file(from_dir, from_name, source, held); code != 0) return code;
  if (terms.expected != nullptr && (held.st_dev != terms.expected->st_dev || held.st_ino != terms.expected->st_ino)) {
    return kMoveSourceReplaced;
  }
  note_step(terms.note, "source opened");
  const int code = rename_without_replacing(from_dir, from_name, to_dir, to_name, source.get(), held, terms.note, rec,
                                            terms.links);
  if (code == 0 && g_after_rename) g_after_rename(to_dir, to_name);
  if (code != 0 || names_held_file(to_dir, to_name, held)) return code;
  if (terms.if_another == IfAnotherIsThere::kPutItBack) {
    UniqueFd moved;
    struct stat other {};
    if (hold_regular_file(to_dir, to_name, moved, other) == 0) {
      (void)rename_without_replacing(to_dir, to_name, from_dir, from_name, moved.get(), other, {}, rec, nullptr);
    }
    return kMoveSourceReplaced;
  }
  Renamed renamed(kMoveSourceReplaced);
  if (!terms.recover_as.empty() && lost_its_names(source.get(), to_dir)) {
    renamed.written_back = write_back(source.get(), from_dir, terms.recover_as, terms.spare_name);
    renamed.name_taken = !renamed.written_back.empty() && renamed.written_back != terms.recover_as;
  }
  return renamed;
}

}  // namespace moves

using namespace moves;

void pretend_rename_no_replace_missing(bool on) { g_pretend_rename_no_replace_missing.store(on); }

void pretend_links_missing(bool on) { g_pretend_links_missing.store(on); }

void hook_after_rename(std::function<void(int dir, const std::string& name)> hook) { g_after_rename = std::move(hook); }

}  // namespace quorvane
