#include "platform/last_step.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/copy_content.h"
#include "platform/disk_identity.h"
#include "platform/lease_breaks.h"
#include "platform/move_entries.h"

namespace quorvane {

namespace moves {

namespace {

std::atomic<bool> g_pretend_settling_time_over{false};

// `st` and `was` describe one state of a file: every write and every change of its attributes
// moves the change time, which a disk that numbers its files anew may not keep across a mount.
bool same_state(const struct stat& st, const AsideState& was, bool by_name) {
  return was.known && st.st_size == was.size && same_time(st.st_mtim, was.mtime) &&
         (by_name || same_time(st.st_ctim, was.ctime));
}

AsideState aside_state(const struct stat& st) { return {true, st.st_size, st.st_mtim, st.st_ctim}; }

// Waits, up to `wait`, for every writer of the open file `fd` to let it go.
void wait_for_writers(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    ReadLease probe(fd);
    if (probe.take() != kSourceOpenForWriting || std::chrono::steady_clock::now() >= until) return;
    probe.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The settling of the set-aside file `fd`, named `aside` in `dir`, under `lease` (held, or not
// to be had at all, where no writer can be seen either way).
Settled settle_held(int dir, const std::string& aside, int fd, ReadLease& lease, const SettleTerms& terms) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return {SettleEnd::kFailed, {}, errno};
  if (!names_file(dir, aside, fd)) return {SettleEnd::kGone, {}, 0};
  bool unchanged = same_state(now, terms.was, terms.entry.by_name);
  // A write within one tick of the clock that stamps files leaves their times as they were: where
  // the bytes copied are known, they decide too.
  if (!terms.content_sha256.empty() && (unchanged || !terms.was.known || now.st_size == terms.was.size)) {
    unchanged = hashes_to(fd, terms.content_sha256) == 0;
  }
  if (unchanged) {
    const bool leased = lease.intact();
    if (::unlinkat(dir, aside.c_str(), 0) != 0) return {SettleEnd::kFailed, {}, errno};
    struct stat after {};
    // An open that found the name right before the unlink may have reached the file since. The
    // unlink itself moves the change time.
    if ((!leased || lease.intact()) && ::fstat(fd, &after) == 0 && after.st_size == now.st_size &&
        same_time(after.st_mtim, now.st_mtim)) {
      return {SettleEnd::kRemoved, {}, 0};
    }
    // A user-space driver keeps an open file that lost its name under a hidden one of its own, in
    // sight, for as long as it is open: nothing is lost there.
    if (served_by_user_space_driver(fd)) return {SettleEnd::kRemoved, {}, 0};
    lease.release();
    wait_for_writers(fd, terms.writer_wait);
    std::string back = write_back(fd, dir, terms.name, terms.spare_name);
    if (back.empty()) return {SettleEnd::kFailed, {}, EEXIST};
    return {SettleEnd::kWrittenBack, std::move(back), 0};
  }
  // A save reached it: it gets a visible name of its own, the file itself renamed; told by whoever
  // keeps its record.
  if (terms.only_if_unchanged) return {SettleEnd::kWriterHolds, {}, 0};
  std::string candidate = terms.name;
  for (int i = 0; i < kNameTries && !candidate.empty(); ++i) {
    if (terms.naming && !terms.naming(candidate)) return {SettleEnd::kFailed, {}, kNotRecorded};
    RenameTerms rename;
    rename.expected = &now;
    const Recorder unrecorded(nullptr, EntryFolder::kSource);
    const int code = rename_no_replace(dir, aside, dir, candidate, unrecorded, rename).code;
    if (code == 0) return {SettleEnd::kNamedBack, std::move(candidate), 0};
    if (code != EEXIST) return {SettleEnd::kFailed, {}, code};
    if (!terms.spare_name) break;
    candidate = terms.spare_name(terms.name);
  }
  return {SettleEnd::kFailed, {}, EEXIST};
}

}  // namespace

bool names_file(int dir, const std::string& name, int fd) {
  struct stat at {}, held {};
  return ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

int set_aside(int dir, const std::string& name, const struct stat& held, std::string& aside, const MoveStepNote& note,
              const Recorder& rec) {
  int code = EEXIST;
  for (int i = 0; i < kNameTries && code == EEXIST; ++i) {
    aside = random_name(kAsidePrefix);
    if (!rec.before_create(aside, EntryKind::kAside, &held, held.st_size, name)) return kNotRecorded;
    RenameTerms rename;
    rename.note = reservations_of(note);
    rename.expected = &held;
    rename.if_another = IfAnotherIsThere::kPutItBack;
    code = rename_no_replace(dir, name, dir, aside, rec, rename).code;
    if (code != 0) rec.forget(aside, EntryKind::kAside);
  }
  return code;
}

NameBack put_back(int dir, const std::string& aside, const std::string& name, const SpareName& spare_name,
                  const Recorder& rec) {
  // Each name tried is the one the file is written back under, were another program's file to
  // take it right after the rename.
  const auto rename_to = [&](const std::string& to) {
    RenameTerms rename;
    rename.recover_as = to;
    rename.spare_name = spare_name;
    return rename_no_replace(dir, aside, dir, to, rec, rename).code;
  };
  int code = rename_to(name);
  if (code == 0) {
    rec.forget(aside, EntryKind::kAside);
    return {name, false};
  }
  const bool taken = code == EEXIST;
  for (int i = 0; i < kNameTries && code == EEXIST && spare_name; ++i) {
    const std::string spare = spare_name(name);
    if (spare.empty()) break;
    code = rename_to(spare);
    if (code == 0) {
      rec.forget(aside, EntryKind::kAside);
      return {spare, true};
    }
  }
  return {aside, taken, true};
}

LastStep remove_held_file(int dir, const std::string& name, int fd, const struct stat& st, const MoveStepNote& note,
                          const SpareName& spare_name, const Recorder& rec,
                          const std::function<int()>& before_settling, const std::string& copy_name) {
  ReadLease lease(fd);
  if (const int code = lease.take(); code != 0) return {code, {name}};
  if (const int code = unchanged_since(fd, st); code != 0) return {code, {name}};
  // A writer's open that broke the lease already: the file is being written.
  if (const int code = lease.unbroken(); code != 0) return {code, {name}};
  std::string aside;
  if (const int code = set_aside(dir, name, st, aside, note, rec); code != 0) return {code, {name}};
  note_step(note, "source set aside");
  // Not compared with `st` again: the renaming itself moves the change time.
  int code = !names_file(dir, aside, fd) ? kMoveSourceReplaced : 0;
  if (code == 0 && before_settling) code = before_settling();
  struct stat now {};
  if (code == 0 && ::fstat(fd, &now) != 0) code = errno;
  AsideState state = aside_state(now);
  // A writer let through since may have written before the state was taken.
  if (!lease.intact()) state.known = false;
  if (code == 0 && !rec.settling(aside, state, copy_name)) code = kNotRecorded;
  if (code != 0) {
    lease.release();
    return {code, put_back(dir, aside, name, spare_name, rec)};
  }
  if (rec.settles_later() && !g_pretend_settling_time_over.load()) {
    note_step(note, "source left to settle");
    return {};
  }
  SettleTerms terms;
  terms.was = state;
  terms.name = name;
  terms.spare_name = spare_name;
  terms.only_if_unchanged = rec.settles_later();
  terms.entry.by_name = renumbers_files_of(dir);
  const Settled settled = settle_held(dir, aside, fd, lease, terms);
  if (settled.end == SettleEnd::kWrittenBack) {
    rec.forget(aside, EntryKind::kSettling);
  } else if (settled.end == SettleEnd::kRemoved || settled.end == SettleEnd::kGone) {
    rec.forget(aside, EntryKind::kSettling);
    note_step(note, "source removed");
  }
  return {};
}

}  // namespace moves

using namespace moves;

Settled settle_set_aside(int dir, const std::string& aside, const SettleTerms& terms) {
  const UniqueFd fd(::openat(dir, aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int code = errno;
    return code == ENOENT || code == ELOOP || code == ENXIO ? Settled{SettleEnd::kGone, {}, 0}
                                                            : Settled{SettleEnd::kFailed, {}, code};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {SettleEnd::kFailed, {}, errno};
  if (!is_recorded_entry(st, terms.entry)) return {SettleEnd::kGone, {}, 0};
  ReadLease lease(fd.get());
  // Where no lease can be had at all, no writer can be seen either: what it holds now decides.
  if (lease.take() == kSourceOpenForWriting) return {SettleEnd::kWriterHolds, {}, 0};
  return settle_held(dir, aside, fd.get(), lease, terms);
}

void pretend_settling_time_over(bool on) { g_pretend_settling_time_over.store(on); }

}  // namespace quorvane
