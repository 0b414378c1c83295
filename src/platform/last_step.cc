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
#include "platform/settle_step.h"

namespace quorvane {

namespace moves {

namespace {

std::atomic<bool> g_pretend_settling_time_over{false};

AsideState aside_state(const struct stat& st) { return {true, st.st_size, st.st_mtim, st.st_ctim}; }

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
  Settled settled = settle_held(dir, aside, fd, lease, true, terms);
  // Settled in the move itself, with nothing to settle it later: its writer is waited for here.
  if (settled.end == SettleEnd::kWriterAtRemoval) {
    settled = write_back_once_let_go(dir, std::move(settled.held), terms, {});
  }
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

void pretend_settling_time_over(bool on) { g_pretend_settling_time_over.store(on); }

}  // namespace quorvane
