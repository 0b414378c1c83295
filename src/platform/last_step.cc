#include "platform/last_step.h"

#include <errno.h>
#include <sys/stat.h>

#include <atomic>

#include "platform/copy_content.h"
#include "platform/disk_identity.h"
#include "platform/file_move.h"
#include "platform/move_entries.h"
#include "platform/settle_step.h"

namespace quorvane {

namespace moves {

namespace {

std::atomic<bool> g_pretend_settling_time_over{false};

AsideState aside_state(const struct stat& st) { return {true, st.st_size, st.st_mtim, st.st_ctim}; }

// Before the file is set aside: the lease taken, the file as `st` described it, and no writer's
// open that broke the lease already (the file is being written).
int ready_to_set_aside(ReadLease& lease, int fd, const struct stat& st) {
  if (const int code = lease.take(); code != 0) return code;
  if (const int code = unchanged_since(fd, st); code != 0) return code;
  return lease.unbroken();
}

// Settled in the move itself, with nothing to settle it later: its writer is waited for here.
void settle_here(int dir, const std::string& aside, int fd, ReadLease& lease, const SettleTerms& settle,
                 const LastStepTerms& terms) {
  Settled settled = settle_held(dir, aside, fd, lease, true, settle);
  if (settled.end == SettleEnd::kWriterAtRemoval) {
    settled = write_back_once_let_go(dir, std::move(settled.held), settle, {});
  }
  if (settled.end == SettleEnd::kWrittenBack) {
    terms.rec.forget(aside, EntryKind::kSettling);
  } else if (settled.end == SettleEnd::kRemoved || settled.end == SettleEnd::kGone) {
    terms.rec.forget(aside, EntryKind::kSettling);
    note_step(terms.note, "source removed");
  }
}

}  // namespace

SetAside set_aside(int dir, const std::string& name, const struct stat& held, const MoveStepNote& note,
                   const Recorder& rec) {
  SetAside aside{EEXIST};
  for (int i = 0; i < kNameTries && aside.code == EEXIST; ++i) {
    aside.name = random_name(kAsidePrefix);
    if (!rec.before_create(aside.name, EntryKind::kAside, &held, held.st_size, name)) return {kNotRecorded};
    const RenameTerms rename{
        .note = reservations_of(note), .expected = &held, .if_another = IfAnotherIsThere::kPutItBack};
    aside.code = rename_no_replace(dir, name, dir, aside.name, rec, rename).code;
    if (aside.code != 0) rec.forget(aside.name, EntryKind::kAside);
  }
  return aside;
}

NameBack put_back(int dir, const std::string& aside, const std::string& name, const SpareName& spare_name,
                  const Recorder& rec) {
  // Each name tried is the one the file is written back under, were another program's file to
  // take it right after the rename.
  const auto rename_to = [&](const std::string& to) {
    return rename_no_replace(dir, aside, dir, to, rec, {.recover_as = to, .spare_name = spare_name}).code;
  };
  int code = rename_to(name);
  if (code == 0) {
    rec.forget(aside, EntryKind::kAside);
    return {.name = name};
  }
  const bool taken = code == EEXIST;
  for (int i = 0; i < kNameTries && code == EEXIST && spare_name; ++i) {
    const std::string spare = spare_name(name);
    if (spare.empty()) break;
    code = rename_to(spare);
    if (code == 0) {
      rec.forget(aside, EntryKind::kAside);
      return {.name = spare, .taken = true};
    }
  }
  return {.code = EEXIST, .name = aside, .taken = taken};
}

LastStep remove_held_file(int dir, const std::string& name, int fd, const struct stat& st,
                          const LastStepTerms& terms) {
  ReadLease lease(fd);
  if (const int code = ready_to_set_aside(lease, fd, st); code != 0) return {code, {.name = name}};
  const SetAside aside = set_aside(dir, name, st, terms.note, terms.rec);
  if (aside.code != 0) return {aside.code, {.name = name}};
  note_step(terms.note, "source set aside");
  // Not compared with `st` again: the renaming itself moves the change time.
  int code = !names_held_file(dir, aside.name, st) ? kMoveSourceReplaced : 0;
  if (code == 0 && terms.before_settling) code = terms.before_settling();
  struct stat now {};
  if (code == 0 && ::fstat(fd, &now) != 0) code = errno;
  AsideState state = aside_state(now);
  // A writer let through since may have written before the state was taken.
  if (!lease.intact()) state.known = false;
  if (code == 0 && !terms.rec.settling(aside.name, state, terms.copy_name)) code = kNotRecorded;
  if (code != 0) {
    lease.release();
    return {code, put_back(dir, aside.name, name, terms.spare_name, terms.rec)};
  }
  if (terms.rec.settles_later() && !g_pretend_settling_time_over.load()) {
    note_step(terms.note, "source left to settle");
    return {};
  }
  settle_here(dir, aside.name, fd, lease,
              {.entry = {.by_name = renumbers_files_of(dir)},
               .was = state,
               .name = name,
               .spare_name = terms.spare_name,
               .only_if_unchanged = terms.rec.settles_later()},
              terms);
  return {};
}

}  // namespace moves

void pretend_settling_time_over(bool on) { moves::g_pretend_settling_time_over.store(on); }

}  // namespace quorvane
